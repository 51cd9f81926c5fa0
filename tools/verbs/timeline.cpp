#include "verbs/timeline.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "write/pcap.h"

namespace drtool {

namespace {

// The most a host's messages held for reordering may take.
constexpr size_t kMaxHeldBytes = 256u << 20;

// One host's messages, as its file holds them or in time order: a message is handed out once
// a message nDropMs later than it has been read, for none after that can then be earlier.
class HostStream {
  public:
    HostStream(HostRecording& host, const Filter& filter, int64_t nDropMs)
        : m_strHost(host.strHost), m_cursor(*host.pRec, filter), m_nDropMs(nDropMs) {}

    const Message* Head() {
        while (!m_bEnd && (m_heap.empty() || m_heap.front().msg.At() > m_nSeenMs - m_nDropMs)) {
            const Message* p = m_cursor.Next();
            if (p == nullptr) {
                m_bEnd = true;
                break;
            }
            m_nSeenMs = m_heap.empty() && m_nSeq == 0 ? p->At() : std::max(m_nSeenMs, p->At());
            m_nHeldBytes += p->strPayload.size() + sizeof(Held);
            if (m_nHeldBytes > kMaxHeldBytes) {
                throw Error(m_strHost + "'s clock steps back by " + std::to_string(m_nDropMs) +
                            " ms: more than " + std::to_string(kMaxHeldBytes >> 20) +
                            " MiB of its messages would be held to put them in time order "
                            "(--file-order writes them as the file holds them)");
            }
            m_heap.push_back({*p, m_nSeq++});
            std::push_heap(m_heap.begin(), m_heap.end(), Later);
        }
        return m_heap.empty() ? nullptr : &m_heap.front().msg;
    }
    void Pop() {
        std::pop_heap(m_heap.begin(), m_heap.end(), Later);
        m_nHeldBytes -= m_heap.back().msg.strPayload.size() + sizeof(Held);
        m_heap.pop_back();
    }

  private:
    struct Held {
        Message msg;
        int64_t nSeq;  // capture order among messages of one millisecond
    };
    static bool Later(const Held& a, const Held& b) {
        return a.msg.At() != b.msg.At() ? a.msg.At() > b.msg.At() : a.nSeq > b.nSeq;
    }
    std::string m_strHost;
    Recording::Cursor m_cursor;
    int64_t m_nDropMs;
    int64_t m_nSeenMs = 0;  // the latest time read
    int64_t m_nSeq = 0;
    size_t m_nHeldBytes = 0;
    bool m_bEnd = false;
    std::vector<Held> m_heap;
};

}  // namespace

ClockSteps FindClockSteps(Recording& rec, const Filter& filter) {
    ClockSteps steps;
    Recording::Cursor cursor(rec, filter, false);
    std::optional<int64_t> nPrev;
    int64_t nLatest = 0;
    while (const Message* p = cursor.Next()) {
        const int64_t nAt = p->At();
        if (nPrev && nAt < *nPrev) {
            ++steps.nCount;
            if (steps.vecFirst.size() < 3) steps.vecFirst.emplace_back(nAt, *nPrev - nAt);
        }
        nLatest = nPrev ? std::max(nLatest, nAt) : nAt;
        steps.nMaxDropMs = std::max(steps.nMaxDropMs, nLatest - nAt);
        nPrev = nAt;
    }
    return steps;
}

std::string ClockStepWarning(const std::string& strHost, const ClockSteps& steps) {
    if (steps.nCount == 0) return std::string();
    std::string str = strHost + "'s clock steps back";
    for (size_t i = 0; i < steps.vecFirst.size(); ++i) {
        const auto& [nAt, nBackMs] = steps.vecFirst[i];
        char sz[32];
        std::snprintf(sz, sizeof sz, "%.3f", static_cast<double>(nBackMs) / 1000.0);
        str += std::string(i == 0 ? " " : ", ") + sz + " s at " + FormatPoint(nAt);
    }
    if (steps.nCount > static_cast<int64_t>(steps.vecFirst.size())) {
        str += " and " +
               std::to_string(steps.nCount - static_cast<int64_t>(steps.vecFirst.size())) +
               " times more";
    }
    return str;
}

void ForEachInTime(std::vector<HostRecording>& vecHosts, const Filter& filter,
                   const std::function<void(const Message&, size_t)>& fnVisit,
                   const HostOrder& order) {
    std::vector<HostStream> vecStreams;
    vecStreams.reserve(vecHosts.size());
    for (size_t i = 0; i < vecHosts.size(); ++i) {
        vecStreams.emplace_back(vecHosts[i], filter, i < order.size() ? order[i] : 0);
    }
    std::vector<const Message*> vecHeads;
    for (HostStream& stream : vecStreams) vecHeads.push_back(stream.Head());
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
        vecStreams[nNext].Pop();
        vecHeads[nNext] = vecStreams[nNext].Head();
    }
}

int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock,
                      const Decoding* pDecoding, const HostOrder& order) {
    RowWriter writer(format, out, clock, pDecoding, filter, true);
    ForEachInTime(
        vecHosts, filter,
        [&](const Message& msg, size_t nHost) { writer.Write(msg, vecHosts[nHost].strHost); },
        order);
    writer.Finish();
    return writer.Written();
}

int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding, int64_t* pnLeftOut,
                          const HostOrder& order) {
    // Host addresses past 127.255.255.254 would leave loopback.
    if (vecHosts.size() >= (1u << 24) - 1) throw UsageError("too many hosts for a capture");
    PcapWriter writer(out);
    ForEachInTime(
        vecHosts, filter,
        [&](const Message& msg, size_t nHost) {
            const auto nAddress = static_cast<uint32_t>(nHost);
            if (pDecoding == nullptr) {
                writer.Write(msg, nAddress);
            } else if (pDecoding->Wants(msg) && writer.Write(msg, nAddress)) {
                pDecoding->Written(msg);
            }
        },
        order);
    writer.Finish();
    if (pnLeftOut != nullptr) *pnLeftOut = writer.LeftOut();
    return writer.Written();
}

void AddTimelineVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        std::string strFormat = "csv", strOut;
        bool bForce = false, bFileOrder = false;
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
        // A clock that steps back would put rows out of time order, each host's file order
        // kept: the steps are named, and the rows put in time order unless asked otherwise.
        HostOrder order;
        for (HostRecording& host : vecHosts) {
            const ClockSteps steps = FindClockSteps(*host.pRec, filter);
            if (steps.nCount != 0) {
                std::cerr << "drtool: warning: "
                          << TerminalText(ClockStepWarning(host.strHost, steps))
                          << (pArgs->bFileOrder ? ": its rows are written as its file holds them\n"
                                                : ": its rows are put in time order (--file-order "
                                                  "keeps the file's)\n");
            }
            order.push_back(pArgs->bFileOrder ? 0 : steps.nMaxDropMs);
        }
        Output out(pArgs->strOut, vecInputs);
        int64_t nLeftOut = 0;
        const int64_t nWritten =
            format == ExportFormat::Pcap
                ? WriteTimelinePcap(vecHosts, filter, out.Stream(), pDecoding, &nLeftOut, order)
                : WriteTimeline(vecHosts, filter, format, out.Stream(), clock, pDecoding, order);
        WarnLeftOut(nLeftOut, std::cerr);
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << nWritten << " messages of " << vecHosts.size() << " hosts written to "
                      << pArgs->strOut << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
