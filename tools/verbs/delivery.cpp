#include "verbs/delivery.h"

#include "out/svg.h"
#include "read/hosts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace drtool {

namespace {

// A message may seem to arrive this much before it was sent: the offset that the matching
// starts from is only a first estimate.
constexpr int64_t kEarlyMs = 50;
// Receptions whose bytes give the first estimate of each direction's least delay.
constexpr size_t kSampleSize = 4096;

// The bytes the host handed over: the recorder keeps 32 bytes beyond them, and at most 1024,
// so the first 992 of a capped record.
std::string_view Handed(const std::string& strStored) {
    const std::string_view bytes(strStored);
    return bytes.size() < 32 ? bytes : bytes.substr(0, bytes.size() - 32);
}

std::string PairName(int nOut, int nIn) {
    return std::string(Kind(nOut).szName) + ":" + Kind(nIn).szName;
}

Filter KindFilter(int nKind, const std::set<int64_t>& setCommands) {
    Filter filter;
    filter.setKinds = {nKind};
    filter.setCommands = setCommands;
    return filter;
}

// A low delay (receiver's stamp less sender's) of the first receptions whose bytes occur once
// among them, each against the first sending of those bytes: the twentieth of them from the
// least, so that a few bytes that another host happened to send too do not mislead it. nullopt
// when none of them was sent. Reads at most the sample and, when few of its bytes were sent,
// all the sendings.
std::optional<int64_t> SampleLowDelay(Recording& recSend, int nOut, Recording& recRecv, int nIn,
                                      const std::set<int64_t>& setCommands) {
    std::unordered_map<std::string, std::pair<int64_t, int>> mapSample;  // bytes -> (at, count)
    {
        Recording::Cursor cursor(recRecv, KindFilter(nIn, setCommands));
        for (size_t n = 0; n < kSampleSize; ++n) {
            const Message* pMsg = cursor.Next();
            if (pMsg == nullptr) break;
            auto [it, bNew] =
                mapSample.try_emplace(std::string(Handed(pMsg->strPayload)), pMsg->At(), 0);
            ++it->second.second;
        }
    }
    for (auto it = mapSample.begin(); it != mapSample.end();) {
        it = it->second.second == 1 ? std::next(it) : mapSample.erase(it);
    }
    std::vector<int64_t> vecDelays;
    Recording::Cursor cursor(recSend, KindFilter(nOut, setCommands));
    while (!mapSample.empty()) {
        const Message* pMsg = cursor.Next();
        if (pMsg == nullptr) break;
        const auto it = mapSample.find(std::string(Handed(pMsg->strPayload)));
        if (it == mapSample.end()) continue;
        vecDelays.push_back(it->second.first - pMsg->At());
        mapSample.erase(it);
    }
    if (vecDelays.empty()) return std::nullopt;
    const auto itLow = vecDelays.begin() + static_cast<std::ptrdiff_t>(vecDelays.size() / 20);
    std::nth_element(vecDelays.begin(), itLow, vecDelays.end());
    return *itLow;
}

// Matches one direction of one pair: the sender's messages of one kind against the receiver's
// of another, within the window. nBase is the receiver's clock less the sender's, as far as it
// is known: a reception at t is compared with the sendings around t - nBase.
class Matcher {
  public:
    // The receiver's span: from its start to its last message or its stored end.
    Matcher(DeliveryDirection& dir, int64_t nBase, int64_t nWindowMs,
            std::pair<int64_t, int64_t> receiverSpan, bool bSeconds)
        : m_dir(dir),
          m_nBase(nBase),
          m_nWindowMs(nWindowMs),
          m_nRecvStart(receiverSpan.first),
          m_nRecvEnd(receiverSpan.second),
          m_bSeconds(bSeconds) {}

    void Run(Recording::Cursor& sends, Recording::Cursor& receptions) {
        m_pNextSend = sends.Next();
        while (const Message* pRecv = receptions.Next()) {
            const int64_t nAt = pRecv->At() - m_nBase;  // on the sender's clock
            while (m_pNextSend != nullptr && m_pNextSend->At() <= nAt + kEarlyMs) {
                Admit(*m_pNextSend);
                m_pNextSend = sends.Next();
            }
            Expire(nAt - m_nWindowMs);
            Receive(*pRecv);
        }
        for (; m_pNextSend != nullptr; m_pNextSend = sends.Next()) Admit(*m_pNextSend);
        Expire(INT64_MAX);
    }

  private:
    struct Pending {
        std::string strBytes;  // as handed over
        int64_t nSeq, nAt, nCommand;
        bool bMatched;
    };
    static size_t HashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

    void Admit(const Message& msg) {
        const int64_t nArrival = msg.At() + m_nBase;
        if (nArrival < m_nRecvStart || nArrival > m_nRecvEnd) {
            ++m_dir.nOutside;
            return;
        }
        ++m_dir.total.nSent;
        ++m_dir.mapCommands[msg.nCommand].nSent;
        m_deqOrder.push_back(
            {std::string(Handed(msg.strPayload)), m_nSeq++, msg.At(), msg.nCommand, false});
        m_mapPending[HashOf(m_deqOrder.back().strBytes)].push_back(&m_deqOrder.back());
        m_dir.nPeakPending = std::max(m_dir.nPeakPending, m_deqOrder.size());
    }

    // Sendings before nBefore can no longer be received: those not received are lost.
    void Expire(int64_t nBefore) {
        while (!m_deqOrder.empty() && m_deqOrder.front().nAt < nBefore) {
            const Pending& pending = m_deqOrder.front();
            // The oldest sending is the first of those with its hash.
            const auto it = m_mapPending.find(HashOf(pending.strBytes));
            it->second.erase(it->second.begin());
            if (it->second.empty()) m_mapPending.erase(it);
            if (!pending.bMatched) {
                ++m_dir.total.nLost;
                ++m_dir.mapCommands[pending.nCommand].nLost;
                if (m_bSeconds) ++Second(pending.nAt).nLost;
            }
            m_deqOrder.pop_front();
        }
    }

    void Receive(const Message& msg) {
        const std::string_view bytes = Handed(msg.strPayload);
        const auto it = m_mapPending.find(HashOf(bytes));
        const Pending* pSent = nullptr;  // the same bytes, sent within the window
        if (it != m_mapPending.end()) {
            // The same bytes sent again are received in the order they were sent.
            for (Pending* pPending : it->second) {
                if (pPending->strBytes != bytes) continue;
                if (!pPending->bMatched) {
                    Deliver(*pPending, msg.At() - pPending->nAt);
                    return;
                }
                pSent = pPending;
            }
        }
        if (pSent != nullptr) {
            ++m_dir.total.nDuplicated;
            ++m_dir.mapCommands[pSent->nCommand].nDuplicated;
        } else {
            ++m_dir.total.nUnknown;
            ++m_dir.mapCommands[msg.nCommand].nUnknown;
        }
    }

    void Deliver(Pending& pending, int64_t nDelay) {
        pending.bMatched = true;
        for (DeliveryCounts* pCounts : {&m_dir.total, &m_dir.mapCommands[pending.nCommand]}) {
            ++pCounts->nDelivered;
            ++pCounts->mapDelayMs[nDelay];
            // Arrived after a message sent later than itself.
            if (pending.nSeq < m_nLastSeq) ++pCounts->nReordered;
        }
        m_nLastSeq = std::max(m_nLastSeq, pending.nSeq);
        if (m_bSeconds) {
            DeliverySecond& second = Second(pending.nAt);
            if (second.nDelivered++ == 0 || nDelay > second.nDelayMax) second.nDelayMax = nDelay;
            second.nDelaySum += nDelay;
        }
    }

    DeliverySecond& Second(int64_t nAt) {
        const int64_t n = nAt - m_dir.nSenderStart;
        return m_dir.mapSeconds[n >= 0 ? n / 1000 : (n - 999) / 1000];
    }

    DeliveryDirection& m_dir;
    const int64_t m_nBase, m_nWindowMs, m_nRecvStart, m_nRecvEnd;
    const bool m_bSeconds;
    const Message* m_pNextSend = nullptr;
    // The sendings not yet out of the window, in sending order, and by the hash of their bytes
    // (each list in sending order too). Elements of a deque stay where they are while others
    // come and go at its ends.
    std::deque<Pending> m_deqOrder;
    std::unordered_map<size_t, std::vector<Pending*>> m_mapPending;
    int64_t m_nSeq = 0, m_nLastSeq = -1;
};

std::optional<int64_t> LeastDelay(const DeliveryReport& report, int nSign) {
    std::optional<int64_t> nLeast;
    for (const DeliveryDirection& dir : report.vecDirections) {
        if (dir.nSign != nSign || dir.total.mapDelayMs.empty()) continue;
        const int64_t n = dir.total.mapDelayMs.begin()->first;
        nLeast = nLeast ? std::min(*nLeast, n) : n;
    }
    return nLeast;
}

}  // namespace

std::pair<int, int> ParsePair(const std::string& strText) {
    const size_t nColon = strText.find(':');
    if (nColon == std::string::npos) {
        throw UsageError("bad pair '" + strText + "': OUTPUT:INPUT, e.g. udp-out:udp-in or 4:2");
    }
    return {KindFromText(strText.substr(0, nColon)), KindFromText(strText.substr(nColon + 1))};
}

std::optional<int64_t> DeliveryCounts::Delay(double dRank) const {
    if (nDelivered == 0 || mapDelayMs.empty()) return std::nullopt;
    // The nearest rank: the least delay that at least that share of the deliveries reach.
    int64_t nTotal = 0;
    for (const auto& entry : mapDelayMs) nTotal += entry.second;
    const auto nRank = std::max<int64_t>(
        1, static_cast<int64_t>(std::ceil(dRank * static_cast<double>(nTotal) - 1e-9)));
    int64_t nSeen = 0;
    for (const auto& [nDelay, nCount] : mapDelayMs) {
        nSeen += nCount;
        if (nSeen >= nRank) return nDelay;
    }
    return mapDelayMs.rbegin()->first;
}

DeliveryReport AnalyseDelivery(Recording& recA, const std::string& strA, Recording& recB,
                               const std::string& strB, const DeliveryOptions& options,
                               bool bSeconds) {
    const std::set<int64_t>& setCommands = options.setCommands;
    if (options.nWindowMs <= 0 || options.nWindowMs > kMaxWindowS * 1000) {
        throw BadValue("the window must be more than 0 s and at most a day");
    }
    if (options.dOffsetMs && !(std::fabs(*options.dOffsetMs) <= kMaxOffsetMs)) {
        throw BadValue("the clock offset must lie within ten years");
    }
    std::vector<std::pair<int, int>> vecPairs = options.vecPairs;
    if (vecPairs.empty()) vecPairs = {{3, 1}, {4, 2}};
    DeliveryReport report;
    report.strA = strA;
    report.strB = strB;

    // Where the matching starts from: the receiver's clock less the sender's in each direction.
    int64_t nBaseAB = 0, nBaseBA = 0;
    if (options.dOffsetMs) {
        nBaseAB = std::llround(*options.dOffsetMs);
        nBaseBA = -nBaseAB;
    } else {
        std::optional<int64_t> nAB, nBA;
        for (const auto& [nOut, nIn] : vecPairs) {
            const auto nFwd = SampleLowDelay(recA, nOut, recB, nIn, setCommands);
            const auto nBack = SampleLowDelay(recB, nOut, recA, nIn, setCommands);
            if (nFwd) nAB = nAB ? std::min(*nAB, *nFwd) : *nFwd;
            if (nBack) nBA = nBA ? std::min(*nBA, *nBack) : *nBack;
        }
        if (nAB && nBA) {
            nBaseAB = (*nAB - *nBA) / 2;
            nBaseBA = -nBaseAB;
        } else if (nAB) {
            nBaseAB = *nAB;
            nBaseBA = -*nAB;
        } else if (nBA) {
            nBaseBA = *nBA;
            nBaseAB = -*nBA;
        }
    }

    for (const auto& [nOut, nIn] : vecPairs) {
        for (int nSign : {1, -1}) {
            Recording& recSend = nSign > 0 ? recA : recB;
            Recording& recRecv = nSign > 0 ? recB : recA;
            DeliveryDirection dir;
            dir.strFrom = nSign > 0 ? strA : strB;
            dir.strTo = nSign > 0 ? strB : strA;
            dir.nOutKind = nOut;
            dir.nInKind = nIn;
            dir.nSign = nSign;
            dir.nSenderStart = recSend.Training().Start();
            Recording::Cursor sends(recSend, KindFilter(nOut, setCommands));
            Recording::Cursor receptions(recRecv, KindFilter(nIn, setCommands));
            Matcher(dir, nSign > 0 ? nBaseAB : nBaseBA, options.nWindowMs, recRecv.Span(), bSeconds)
                .Run(sends, receptions);
            report.vecDirections.push_back(std::move(dir));
        }
    }

    // The least delays of the two directions: one holds the offset plus the quickest way
    // there, the other the quickest way back less the offset. With both ways equally quick,
    // the offset is half their difference; it lies within half their sum of it either way,
    // widened by a millisecond for stamps that are whole milliseconds.
    if (options.dOffsetMs) {
        report.dOffsetMs = *options.dOffsetMs;
        report.bOffsetGiven = true;
    } else if (const auto nAB = LeastDelay(report, 1), nBA = LeastDelay(report, -1); nAB && nBA) {
        report.dOffsetMs = static_cast<double>(*nAB - *nBA) / 2.0;
        report.dUncertaintyMs = static_cast<double>(*nAB + *nBA) / 2.0 + 1.0;
    } else {
        const bool bAB = nAB.has_value(), bBA = nBA.has_value();
        report.vecWarnings.push_back(
            std::string(bAB || bBA ? "traffic flows one way only (" +
                                         (bAB ? strA + " to " + strB : strB + " to " + strA) + ")"
                                   : "no message was delivered either way") +
            ": the clock offset cannot be estimated, so latencies are raw delays that include "
            "it; --offset MS sets it by hand");
    }
    for (const auto& [nOut, nIn] : vecPairs) {
        if (nOut != nIn) continue;
        report.vecWarnings.push_back(
            std::string("the pair ") + PairName(nOut, nIn) +
            " takes one kind on both sides: each host's file holds its sendings and its "
            "receptions alike, so messages of the other direction may count as delivered, with "
            "latencies below zero");
    }
    for (const DeliveryDirection& dir : report.vecDirections) {
        if (dir.nOutside > 0) {
            report.vecWarnings.push_back(
                std::to_string(dir.nOutside) + " " + Kind(dir.nOutKind).szName + " messages of " +
                dir.strFrom + " were sent while " + dir.strTo +
                " did not record (before its start or after its end): not counted");
        }
    }
    return report;
}

namespace {

using json = nlohmann::ordered_json;

std::string Ms(std::optional<double> d) {
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", *d);
    return sz;
}

struct Latencies {
    std::optional<double> dP50, dP95, dMax;
};
Latencies LatenciesOf(const DeliveryReport& report, const DeliveryDirection& dir,
                      const DeliveryCounts& counts) {
    Latencies lat;
    auto at = [&](double dRank) -> std::optional<double> {
        const auto nDelay = counts.Delay(dRank);
        if (!nDelay) return std::nullopt;
        return report.Latency(dir, *nDelay);
    };
    lat.dP50 = at(0.5);
    lat.dP95 = at(0.95);
    lat.dMax = at(1.0);
    return lat;
}

json Number(std::optional<double> d) {
    return d ? json(*d) : json(nullptr);
}

json Summary(const DeliveryReport& report, const DeliveryDirection& dir,
             const DeliveryCounts& counts) {
    const Latencies lat = LatenciesOf(report, dir, counts);
    return json{
        {"sent", counts.nSent},
        {"delivered", counts.nDelivered},
        {"lost", counts.nLost},
        {"duplicated", counts.nDuplicated},
        {"reordered", counts.nReordered},
        {"latency_ms",
         {{"p50", Number(lat.dP50)}, {"p95", Number(lat.dP95)}, {"max", Number(lat.dMax)}}}};
}

// Commands worth a line: those the sender sent or that came twice.
bool Shown(const DeliveryCounts& counts) {
    return counts.nSent > 0 || counts.nDuplicated > 0;
}

}  // namespace

void WriteDeliveryJson(const DeliveryReport& report, std::ostream& out) {
    json doc;
    doc["offset_ms"] = {{"value", Number(report.dOffsetMs)},
                        {"uncertainty", Number(report.dUncertaintyMs)}};
    json dirs = json::array();
    for (const DeliveryDirection& dir : report.vecDirections) {
        json commands = json::array();
        for (const auto& [nCommand, counts] : dir.mapCommands) {
            if (!Shown(counts)) continue;
            json line = {{"command", FormatCommand(nCommand)}};
            line.update(Summary(report, dir, counts));
            commands.push_back(std::move(line));
        }
        dirs.push_back({{"from", dir.strFrom},
                        {"to", dir.strTo},
                        {"pair", PairName(dir.nOutKind, dir.nInKind)},
                        {"total", Summary(report, dir, dir.total)},
                        {"commands", std::move(commands)}});
    }
    doc["directions"] = std::move(dirs);
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    CheckStream(out);
}

void WriteDeliveryTable(const DeliveryReport& report, std::ostream& out) {
    const std::string& strA = report.strA;
    const std::string& strB = report.strB;
    if (report.bOffsetGiven) {
        out << "clock offset: " << strB << " less " << strA << " = " << Ms(report.dOffsetMs)
            << " ms, set by hand\n";
    } else if (report.dOffsetMs) {
        out << "clock offset: " << strB << " less " << strA << " = " << Ms(report.dOffsetMs)
            << " ms, within +-" << Ms(report.dUncertaintyMs)
            << " ms (estimated from the least delays both ways)\n";
    } else {
        out << "clock offset: unknown; latencies are raw delays (" << strB << "'s stamps less "
            << strA << "'s, or back)\n";
    }
    out << "latencies in ms: the recorders stamp to the millisecond\n";
    char sz[160];
    for (const DeliveryDirection& dir : report.vecDirections) {
        out << "\n"
            << dir.strFrom << " -> " << dir.strTo << "  (" << Kind(dir.nOutKind).szName << " -> "
            << Kind(dir.nInKind).szName << ")\n";
        if (dir.total.nSent == 0 && dir.total.nUnknown == 0 && dir.total.nDuplicated == 0) {
            out << "  no messages either side\n";
            continue;
        }
        std::snprintf(sz, sizeof sz, "  %-8s %9s %9s %8s %10s %9s %9s %9s %9s\n", "command", "sent",
                      "delivered", "lost", "duplicated", "reordered", "p50 ms", "p95 ms", "max ms");
        out << sz;
        auto line = [&](const std::string& strName, const DeliveryCounts& counts) {
            const Latencies lat = LatenciesOf(report, dir, counts);
            std::snprintf(sz, sizeof sz, "  %-8s %9lld %9lld %8lld %10lld %9lld %9s %9s %9s\n",
                          strName.c_str(), static_cast<long long>(counts.nSent),
                          static_cast<long long>(counts.nDelivered),
                          static_cast<long long>(counts.nLost),
                          static_cast<long long>(counts.nDuplicated),
                          static_cast<long long>(counts.nReordered), Ms(lat.dP50).c_str(),
                          Ms(lat.dP95).c_str(), Ms(lat.dMax).c_str());
            out << sz;
        };
        for (const auto& [nCommand, counts] : dir.mapCommands) {
            if (Shown(counts)) line(FormatCommand(nCommand), counts);
        }
        line("total", dir.total);
        if (dir.total.nUnknown > 0) {
            out << "  " << dir.total.nUnknown << " received by " << dir.strTo << " that "
                << dir.strFrom << " did not send within the window (from other hosts?)\n";
        }
    }
    CheckStream(out);
}

void WriteDeliveryPlot(const DeliveryReport& report, int64_t nStartA, std::ostream& out) {
    static const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c",
                                           "#ff7f0e", "#9467bd", "#8c564b"};
    // Every second on A's clock, from A's start: B's stamps less the offset.
    struct Line {
        const DeliveryDirection* pDir;
        std::vector<std::pair<double, double>> vecLatency, vecLost;  // (second, value)
    };
    std::vector<Line> vecLines;
    double dMinS = 0, dMaxS = 1, dMaxLatency = 1, dMaxLost = 1;
    for (const DeliveryDirection& dir : report.vecDirections) {
        if (dir.mapSeconds.empty()) continue;
        Line line{&dir, {}, {}};
        // The sender's start on A's clock.
        const double dStart = static_cast<double>(dir.nSenderStart - nStartA) -
                              (dir.nSign > 0 ? 0.0 : report.dOffsetMs.value_or(0.0));
        for (const auto& [nSecond, second] : dir.mapSeconds) {
            const double dS = static_cast<double>(nSecond) + dStart / 1000.0;
            dMinS = std::min(dMinS, dS);
            dMaxS = std::max(dMaxS, dS + 1);
            if (second.nDelivered > 0) {
                const double dMean =
                    report.Latency(dir, 0) +
                    static_cast<double>(second.nDelaySum) / static_cast<double>(second.nDelivered);
                line.vecLatency.emplace_back(dS, dMean);
                dMaxLatency = std::max(dMaxLatency, dMean);
            }
            line.vecLost.emplace_back(dS, static_cast<double>(second.nLost));
            dMaxLost = std::max(dMaxLost, static_cast<double>(second.nLost));
        }
        vecLines.push_back(std::move(line));
    }
    const double dWidth = 960, dLeft = 80, dRight = 200, dPanelH = 220, dGap = 70, dTop = 50;
    const double dPlotW = dWidth - dLeft - dRight;
    const double dHeight = dTop + 2 * dPanelH + dGap + 50;
    auto x = [&](double dS) { return dLeft + dPlotW * (dS - dMinS) / (dMaxS - dMinS); };
    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft,
             "Delivery between " + report.strA + " and " + report.strB +
                 (report.dOffsetMs ? ", clock offset " + Ms(report.dOffsetMs) + " ms"
                                   : ", clock offset unknown: raw delays"));
    // Two panels: mean latency of each second, and the messages of each second that were lost.
    const struct {
        const char* szTitle;
        double dTop, dMax;
        bool bLatency;
    } panels[] = {
        {"latency, ms (stamps are whole ms): mean of each second", dTop, dMaxLatency, true},
        {"lost messages per second (by the time they were sent)", dTop + dPanelH + dGap, dMaxLost,
         false}};
    for (const auto& panel : panels) {
        auto y = [&](double d) { return panel.dTop + dPanelH * (1.0 - d / (panel.dMax * 1.1)); };
        svg << "<g class=\"" << (panel.bLatency ? "latency" : "losses") << "\">\n"
            << "<text x=\"" << dLeft << "\" y=\"" << panel.dTop - 8 << "\" fill=\"#333\">"
            << panel.szTitle << "</text>\n"
            << "<rect x=\"" << dLeft << "\" y=\"" << panel.dTop << "\" width=\"" << dPlotW
            << "\" height=\"" << dPanelH << "\" fill=\"none\" stroke=\"#ccc\"/>\n"
            << "<text x=\"" << dLeft - 8 << "\" y=\"" << Ms(y(0) + 4) << "\" text-anchor=\"end\">0"
            << "</text>\n<text x=\"" << dLeft - 8 << "\" y=\"" << Ms(y(panel.dMax) + 4)
            << "\" text-anchor=\"end\">" << Ms(panel.dMax) << "</text>\n"
            << "<text x=\"" << dLeft << "\" y=\"" << panel.dTop + dPanelH + 16 << "\">" << Ms(dMinS)
            << " s</text>\n<text x=\"" << dLeft + dPlotW << "\" y=\"" << panel.dTop + dPanelH + 16
            << "\" text-anchor=\"end\">" << Ms(dMaxS) << " s after " << XmlEscape(report.strA)
            << "'s start</text>\n";
        for (size_t i = 0; i < vecLines.size(); ++i) {
            const auto& vec = panel.bLatency ? vecLines[i].vecLatency : vecLines[i].vecLost;
            svg << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << kColours[i % 6]
                << "\" points=\"";
            for (size_t n = 0; n < vec.size(); ++n) {
                svg << (n == 0 ? "" : " ") << Ms(x(vec[n].first)) << "," << Ms(y(vec[n].second));
            }
            svg << "\"/>\n";
        }
        svg << "</g>\n";
    }
    for (size_t i = 0; i < vecLines.size(); ++i) {
        const DeliveryDirection& dir = *vecLines[i].pDir;
        const double dY = dTop + 10 + 22.0 * static_cast<double>(i);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dY << "\" stroke=\"" << kColours[i % 6]
            << "\" stroke-width=\"3\"/>\n<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dY + 4
            << "\">"
            << XmlEscape(dir.strFrom + " -> " + dir.strTo + " " +
                         PairName(dir.nOutKind, dir.nInKind))
            << "</text>\n";
    }
    if (vecLines.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPanelH
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

void AddDeliveryVerb(Program& program) {
    struct Args {
        std::string strA, strB, strOut, strPlot;
        std::vector<std::string> vecPairs, vecCommands;
        double dWindow = 2.0;
        std::optional<double> dOffset;
        bool bJson = false, bForce = false;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd =
        program.Add("delivery",
                    "messages between two hosts: sent, delivered, lost, duplicated, reordered, "
                    "latency");
    cmd.Option("A", pArgs->strA, "NAME=FILE of one host (or FILE)").Required();
    cmd.Option("B", pArgs->strB, "NAME=FILE of the other host (or FILE)").Required();
    cmd.Option("--pair", pArgs->vecPairs,
               "OUTPUT:INPUT kinds to pair, e.g. udp-view:udp-view; default "
               "tcp-out:tcp-in and udp-out:udp-in")
        .Comma();
    cmd.Option("--window", pArgs->dWindow, "seconds within which a message counts as delivered")
        .ShowDefault();
    cmd.Option("--offset", pArgs->dOffset, "B's clock less A's in ms, instead of the estimate");
    cmd.Option("--command", pArgs->vecCommands, "command numbers to take, decimal or 0x hex")
        .Comma();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Flag("--force", pArgs->bForce, "pair files of different trainings");
    cmd.Option("--plot", pArgs->strPlot,
               "also draw latency over time and losses per second into this SVG file");
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples(
        {"drtool delivery XD/Record_Data/101-3-220130455.db "
         "DD/Record_Data/101-3-220130456.db",
         "drtool delivery XD=a.db VIEW=b.db --pair udp-out:udp-view --json",
         "drtool delivery A=a.db B=b.db --offset 250 --plot delivery.svg"});
    cmd.Runs([pArgs] {
        const HostFile fileA = ParseHostFile(pArgs->strA);
        const HostFile fileB = ParseHostFile(pArgs->strB);
        std::vector<HostRecording> vecHosts = OpenHosts({fileA, fileB});
        if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
            if (!pArgs->bForce) throw Error(strWhy + " (--force pairs them anyway)");
            std::cerr << "drtool: warning: " << strWhy << "\n";
        }
        DeliveryOptions options;
        for (const std::string& str : pArgs->vecPairs) {
            options.vecPairs.push_back(ParsePair(str));
        }
        // Bounds far beyond any network, so that no sum of them with a stamp can overflow: a
        // window of 1e16 s once matched nothing and reported every message lost.
        if (!(pArgs->dWindow > 0) || !(pArgs->dWindow <= kMaxWindowS)) {
            throw UsageError("--window must be more than 0 and at most " +
                             std::to_string(kMaxWindowS) + " seconds (a day)");
        }
        options.nWindowMs = std::max<int64_t>(1, std::llround(pArgs->dWindow * 1000.0));
        if (pArgs->dOffset && !(std::fabs(*pArgs->dOffset) <= kMaxOffsetMs)) {
            throw UsageError("--offset must be a number of ms from -" +
                             std::to_string(kMaxOffsetMs) + " to " + std::to_string(kMaxOffsetMs) +
                             " (ten years)");
        }
        options.dOffsetMs = pArgs->dOffset;
        options.setCommands = ParseCommands(pArgs->vecCommands);
        const DeliveryReport report =
            AnalyseDelivery(*vecHosts[0].pRec, vecHosts[0].strHost, *vecHosts[1].pRec,
                            vecHosts[1].strHost, options, !pArgs->strPlot.empty());
        for (const std::string& str : report.vecWarnings) {
            std::cerr << "drtool: warning: " << str << "\n";
        }
        Output out(pArgs->strOut);
        if (pArgs->bJson) {
            WriteDeliveryJson(report, out.Stream());
        } else {
            WriteDeliveryTable(report, out.Stream());
        }
        if (!pArgs->strPlot.empty()) {
            Output plot(pArgs->strPlot);
            WriteDeliveryPlot(report, vecHosts[0].pRec->Training().Start(), plot.Stream());
        }
        return 0;
    });
}

}  // namespace drtool
