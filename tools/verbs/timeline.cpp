/*
 * Registers the timeline command and holds its whole run. Host arguments are parsed, a catalogue
 * is loaded beside the first file, the recordings are opened and compared, and one filter is made
 * for them together; the merged messages then go to a rows writer or a capture writer. The options
 * live in one struct shared by the option bindings and the run's lambda, which reads it once the
 * command line has been parsed. The checks on the recordings, the selection and the terminal come
 * before the output is made, and problems found there leave as exceptions.
 */
#include "verbs/timeline.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "read/timeline.h"
#include "write/pcap.h"
#include "write/rows.h"

namespace drtool {

void AddTimelineVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        std::string strFormat = "csv", strOut;
        bool bForce = false, bFileOrder = false;
        FilterArgs filter;
        ZoneArgs zone;
        CatalogueArgs catalogue;
        std::vector<std::string> vecWhere;
        std::string strMessage;
    };
    // The lambda given to Runs holds a copy of this pointer, so the struct outlives this function
    // and the parsed values are still there when the command runs.
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "timeline", "one training's recordings from several hosts, merged in time order");
    cmd.Option("FILES", pArgs->vecFiles,
               "NAME=FILE for each host; FILE alone is named after the folder above "
               "its Record_Data folder")
        .Required();
    cmd.Option("--format", pArgs->strFormat,
               "csv, jsonl or pcap (each host from 127.0.0.N, N its place on the command line)")
        .ShowDefault()
        .Values({"csv", "jsonl", "pcap"});
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Flag("--force", pArgs->bForce,
             "merge files of different trainings or of spans that do not overlap");
    cmd.Flag("--file-order", pArgs->bFileOrder,
             "each host's messages as its file holds them, also where its clock steps back");
    pArgs->filter.AddTo(cmd);
    pArgs->zone.AddTo(cmd);
    pArgs->catalogue.AddTo(cmd);
    cmd.Option("--where", pArgs->vecWhere,
               "only messages whose field holds this, as in export; needs --catalogue");
    cmd.Option("--message", pArgs->strMessage,
               "only the messages decoded as this struct, as in export; needs --catalogue");
    cmd.Examples(
        {"drtool timeline XD/Record_Data/101-3-220130455.db "
         "DD/Record_Data/101-3-220130456.db",
         "drtool timeline XD=a.db DD=b.db --kinds udp-in --format jsonl",
         "drtool timeline XD=a.db DD=b.db --format pcap -o training.pcap"});
    cmd.Runs([pArgs] {
        std::vector<HostFile> vecFiles;
        for (const std::string& str : pArgs->vecFiles) {
            vecFiles.push_back(ParseHostFile(str));
        }
        // Beside the first host's file: each host keeps its own copy of the same catalogue.
        ChosenCatalogue chosen = pArgs->catalogue.Load(vecFiles.front().strPath);
        // The inputs, the found flag and the description are read here, while chosen is whole: its
        // catalogue is moved into the WhereDecoding just below.
        Inputs vecInputs = chosen.AsInputs();
        const bool bFound = chosen.bFound;
        const std::string strCatalogue = chosen.Describe();
        WhereDecoding where(std::move(chosen.cat), pArgs->vecWhere, pArgs->strMessage);
        // Points into where, which must therefore live until the writers have returned.
        Decoding* pDecoding = where.Get();
        const ExportFormat format = ParseExportFormat(pArgs->strFormat);
        const IsoClock clock = pArgs->zone.Make();
        std::vector<HostRecording> vecHosts = OpenHosts(vecFiles);
        // An empty text means the recordings fit together. Otherwise the reason is an error, or
        // with --force a warning on standard error, which keeps it out of rows written to standard
        // output.
        if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
            if (!pArgs->bForce) throw Error(strWhy + " (--force merges them anyway)");
            std::cerr << "drtool: warning: " << TerminalText(strWhy) << "\n";
        }
        // Times given as options count from the earliest start, on its host's clock.
        const auto earliest =
            std::min_element(vecHosts.begin(), vecHosts.end(), [](const auto& a, const auto& b) {
                return a.pRec->Training().Start() < b.pRec->Training().Start();
            });
        // With equal starts min_element gives the host named first. If the hosts start at 10:00:00
        // and 10:00:05, an option time of one minute means 10:01:00 for both.
        Filter filter = pArgs->filter.Make(*earliest->pRec);
        // A command bound on a kind no file holds a message of adds no layout to a CSV.
        if (format == ExportFormat::Csv) {
            // Borrowed pointers only: vecHosts keeps the recordings and must not change while they
            // are in use.
            std::vector<Recording*> vecRecs;
            for (HostRecording& host : vecHosts) vecRecs.push_back(host.pRec.get());
            filter = KindsHeld(vecRecs, filter);
        }
        // A selection CSV cannot show is refused before the output is made.
        if (format == ExportFormat::Csv) ChooseCsvFields(pDecoding, filter, bFound, strCatalogue);
        if (format == ExportFormat::Pcap) RefuseCaptureOnTerminal(pArgs->strOut);
        const Inputs vecRecordings = RecordingInputs(vecHosts);
        vecInputs.insert(vecInputs.end(), vecRecordings.begin(), vecRecordings.end());
        // A clock that steps back would put rows out of time order, each host's file order
        // kept: the steps are named, and the rows put in time order unless asked otherwise.
        HostOrder order;
        // One entry of order is pushed for each host, in the order of vecHosts, since the writers
        // get the two side by side. The steps are looked for under the same filter that selects
        // the rows.
        for (HostRecording& host : vecHosts) {
            const ClockSteps steps = FindClockSteps(*host.pRec, filter);
            if (steps.nCount != 0) {
                std::cerr << "drtool: warning: "
                          << TerminalText(ClockStepWarning(host.strHost, steps))
                          << (pArgs->bFileOrder ? ": its rows are written as its file holds them\n"
                                                : ": its rows are put in time order (--file-order "
                                                  "keeps the file's)\n");
            }
            // The host's largest step back in ms: a clock that drops by 200 and later by 300 gives
            // 300. With --file-order it is 0, whatever was found.
            order.push_back(pArgs->bFileOrder ? 0 : steps.nMaxDropMs);
        }
        Output out(pArgs->strOut, vecInputs);
        CaptureLosses losses;
        int64_t nWritten = 0;
        try {
            // Only the capture writer gets losses, and only the rows writer gets format and clock;
            // order goes to both.
            nWritten =
                format == ExportFormat::Pcap
                    ? WriteTimelinePcap(vecHosts, filter, out.Stream(), pDecoding, &losses, order)
                    : WriteTimeline(vecHosts, filter, format, out.Stream(), clock, pDecoding,
                                    order);
        } catch (const TooMuchHeld& e) {
            // Putting rows in time order means holding some back, and TooMuchHeld comes from that.
            // It is thrown again with the option that avoids the holding; other exceptions pass
            // through unchanged.
            throw Error(std::string(e.what()) +
                        " (--file-order writes them as the file holds them)");
        }
        WarnLosses(losses, std::cerr);
        // Both an empty name and "-" mean standard output, where no summary is given.
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << nWritten << " messages of " << vecHosts.size() << " hosts written to "
                      << TerminalText(pArgs->strOut) << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
