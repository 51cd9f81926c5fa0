#include "verbs/timeline.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "out/pcap.h"

namespace drtool {

void ForEachInTime(std::vector<HostRecording>& vecHosts, const Filter& filter,
                   const std::function<void(const Message&, size_t)>& fnVisit) {
    std::vector<Recording::Cursor> vecCursors;
    std::vector<const Message*> vecHeads;
    for (HostRecording& host : vecHosts) {
        vecCursors.emplace_back(*host.pRec, filter);
        vecHeads.push_back(vecCursors.back().Next());
    }
    for (;;) {
        size_t nNext = vecHeads.size();
        for (size_t i = 0; i < vecHeads.size(); ++i) {
            // Strictly earlier only: ties go to the host named first.
            if (vecHeads[i] != nullptr &&
                (nNext == vecHeads.size() || vecHeads[i]->At() < vecHeads[nNext]->At())) {
                nNext = i;
            }
        }
        if (nNext == vecHeads.size()) break;
        fnVisit(*vecHeads[nNext], nNext);
        vecHeads[nNext] = vecCursors[nNext].Next();
    }
}

int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock,
                      const Decoding* pDecoding) {
    RowWriter writer(format, out, clock, pDecoding, filter, true);
    ForEachInTime(vecHosts, filter, [&](const Message& msg, size_t nHost) {
        writer.Write(msg, vecHosts[nHost].strHost);
    });
    writer.Finish();
    return writer.Written();
}

int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding, int64_t* pnLeftOut) {
    // Host addresses past 127.255.255.254 would leave loopback.
    if (vecHosts.size() >= (1u << 24) - 1) throw UsageError("too many hosts for a capture");
    PcapWriter writer(out);
    ForEachInTime(vecHosts, filter, [&](const Message& msg, size_t nHost) {
        const auto nAddress = static_cast<uint32_t>(nHost);
        if (pDecoding == nullptr) {
            writer.Write(msg, nAddress);
        } else if (pDecoding->Wants(msg) && writer.Write(msg, nAddress)) {
            pDecoding->Written(msg);
        }
    });
    writer.Finish();
    if (pnLeftOut != nullptr) *pnLeftOut = writer.LeftOut();
    return writer.Written();
}

void AddTimelineVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        std::string strFormat = "csv", strOut;
        bool bForce = false;
        FilterArgs filter;
        ZoneArgs zone;
        CatalogueArgs catalogue;
        std::vector<std::string> vecWhere;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "timeline", "one training's recordings from several hosts, merged in time order");
    cmd.Option("FILES", pArgs->vecFiles,
               "NAME=FILE for each host; FILE alone is named after the folder above "
               "its Record_Data folder")
        .Required();
    cmd.Option("--format", pArgs->strFormat,
               "csv, jsonl or pcap (each host from 127.0.0.N, N its place on the command line)")
        .ShowDefault();
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Flag("--force", pArgs->bForce,
             "merge files of different trainings or of spans that do not overlap");
    pArgs->filter.AddTo(cmd);
    pArgs->zone.AddTo(cmd);
    pArgs->catalogue.AddTo(cmd);
    cmd.Option("--where", pArgs->vecWhere,
               "only messages whose field holds this, as in export; needs --catalogue");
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
        const bool bFound = chosen.bFound;
        const std::string strCatalogue = chosen.Describe();
        WhereDecoding where(std::move(chosen.cat), pArgs->vecWhere);
        Decoding* pDecoding = where.Get();
        const ExportFormat format = ParseExportFormat(pArgs->strFormat);
        const IsoClock clock = pArgs->zone.Make();
        std::vector<HostRecording> vecHosts = OpenHosts(vecFiles);
        if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
            if (!pArgs->bForce) throw Error(strWhy + " (--force merges them anyway)");
            std::cerr << "drtool: warning: " << strWhy << "\n";
        }
        // Times given as options count from the earliest start, on its host's clock.
        const auto earliest =
            std::min_element(vecHosts.begin(), vecHosts.end(), [](const auto& a, const auto& b) {
                return a.pRec->Training().Start() < b.pRec->Training().Start();
            });
        const Filter filter = pArgs->filter.Make(*earliest->pRec);
        // A selection CSV cannot show is refused before the output is made.
        if (format == ExportFormat::Csv) ChooseCsvFields(pDecoding, filter, bFound, strCatalogue);
        if (format == ExportFormat::Pcap) RefuseCaptureOnTerminal(pArgs->strOut);
        std::vector<FileId> vecInputs;
        for (const HostRecording& host : vecHosts) vecInputs.push_back(host.pRec->Id());
        Output out(pArgs->strOut, vecInputs);
        int64_t nLeftOut = 0;
        const int64_t nWritten =
            format == ExportFormat::Pcap
                ? WriteTimelinePcap(vecHosts, filter, out.Stream(), pDecoding, &nLeftOut)
                : WriteTimeline(vecHosts, filter, format, out.Stream(), clock, pDecoding);
        WarnLeftOut(nLeftOut, std::cerr);
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << nWritten << " messages of " << vecHosts.size() << " hosts written to "
                      << pArgs->strOut << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
