#include "verbs/export.h"

#include <iostream>
#include <memory>

#include "write/pcap.h"
#include "write/rows.h"

namespace drtool {

void AddExportVerb(Program& program) {
    struct Args {
        std::string strFile, strFormat = "csv", strOut;
        FilterArgs filter;
        ZoneArgs zone;
        CatalogueArgs catalogue;
        std::vector<std::string> vecWhere;
        std::string strMessage;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("export", "the messages, in capture order");
    cmd.Option("FILE", pArgs->strFile, "the recording").Required();
    cmd.Option("--format", pArgs->strFormat,
               "csv, jsonl or pcap (for Wireshark, with drtool dissector)")
        .ShowDefault()
        .Values({"csv", "jsonl", "pcap"});
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    pArgs->filter.AddTo(cmd);
    pArgs->zone.AddTo(cmd);
    pArgs->catalogue.AddTo(cmd);
    cmd.Option("--where", pArgs->vecWhere,
               "only messages whose field holds this, as 'pos.alt > 1000' (= != < <= > "
               ">=); repeated, all must hold; needs --catalogue");
    cmd.Option("--message", pArgs->strMessage,
               "only the messages the catalogue decodes as this struct, as OwnshipState; CSV shows "
               "its fields; needs --catalogue");
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool export rec.db --kinds udp-view --from 17:04 --until 17:05",
                  "drtool export rec.db --format jsonl --tz Europe/Berlin -o all.jsonl",
                  "drtool export rec.db --catalogue cat.json --command 0x2001 --where "
                  "'pos.alt > 1000'",
                  "drtool export rec.db --format pcap --kinds udp-in -o rec.pcap"});
    cmd.Runs([pArgs] {
        ChosenCatalogue chosen = pArgs->catalogue.Load(pArgs->strFile);
        Inputs vecInputs = chosen.AsInputs();
        const std::string strCatalogue = chosen.Describe();
        const bool bFound = chosen.bFound;
        WhereDecoding where(std::move(chosen.cat), pArgs->vecWhere, pArgs->strMessage);
        Decoding* pDecoding = where.Get();
        const ExportFormat format = ParseExportFormat(pArgs->strFormat);
        const IsoClock clock = pArgs->zone.Make();
        // Into a file that is put in place only at the end, the export need not wait for the
        // open's check: it runs beside, and the output is given up when it finds damage.
        OpenOptions options = pArgs->open.Options();
        options.bCheckBeside = !pArgs->strOut.empty() && pArgs->strOut != "-";
        Recording rec(pArgs->strFile, options);
        CaptureLosses losses;
        int64_t nWritten = 0;
        Filter filter;
        try {
            filter = pArgs->filter.Make(rec);
            // A command bound on a kind the file holds no message of adds no layout to a CSV.
            const Filter written = format == ExportFormat::Csv ? KindsHeld({&rec}, filter) : filter;
            if (format == ExportFormat::Csv)
                ChooseCsvFields(pDecoding, written, bFound, strCatalogue);
            if (format == ExportFormat::Pcap) RefuseCaptureOnTerminal(pArgs->strOut);
            vecInputs.push_back(RecordingInput(rec));
            Output out(pArgs->strOut, vecInputs);
            // A device or a FIFO takes each byte as it comes: nothing goes there unchecked.
            if (!out.Retractable()) rec.AwaitCheck();
            nWritten = format == ExportFormat::Pcap
                           ? WriteExportPcap(rec, filter, out.Stream(), pDecoding, &losses)
                           : WriteExport(rec, written, format, out.Stream(), clock, pDecoding);
            rec.AwaitCheck();
            out.Commit();
        } catch (...) {
            // Damage is told first, as an open that waits for its check tells it.
            rec.AwaitCheck();
            throw;
        }
        WarnLosses(losses, std::cerr);
        if (pDecoding != nullptr) {
            for (const std::string& str : pDecoding->Lengths().Warnings(pDecoding->Cat())) {
                std::cerr << "drtool: warning: " << TerminalText(str) << "\n";
            }
        }
        if (nWritten == 0) {
            std::cerr << "drtool: note: 0 messages: "
                      << (pArgs->vecWhere.empty() ? WhyNothing(rec, filter)
                                                  : "no chosen message meets every --where")
                      << "\n";
        } else if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << nWritten << " messages written to " << TerminalText(pArgs->strOut) << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
