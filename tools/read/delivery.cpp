#include "read/delivery.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_map>

#include "read/format.h"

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

    void Run(Recording::Cursor& sends, Recording::Cursor& receptions, bool bUnmatchedApart) {
        m_pNextSend = sends.Next();
        while (const Message* pRecv = receptions.Next()) {
            const int64_t nRecvAt = receptions.At();
            // The reception's entry in the hash table is fetched while the sendings before it
            // are admitted and expired: with a wide window the table is far larger than the
            // caches, and each probe would wait for memory.
            const size_t nRecvHash = HashOf(Handed(pRecv->strPayload));
            __builtin_prefetch(&m_vecChains[Home(nRecvHash)]);
            // So is that of the oldest sending, the next to leave the window.
            if (m_nFirst < m_nSeq) __builtin_prefetch(&m_vecChains[Home(Slot(m_nFirst).nHash)]);
            const int64_t nAt = nRecvAt - m_nBase;  // on the sender's clock
            while (m_pNextSend != nullptr && sends.At() <= nAt + kEarlyMs) {
                Admit(*m_pNextSend, sends.At());
                m_pNextSend = sends.Next();
            }
            Expire(nAt - m_nWindowMs);
            Receive(*pRecv, nRecvAt, nRecvHash);
        }
        for (; m_pNextSend != nullptr; m_pNextSend = sends.Next()) Admit(*m_pNextSend, sends.At());
        Expire(INT64_MAX);
        if (bUnmatchedApart) SetUnmatchedApart();
        // A second's losses leave out the commands counted apart.
        for (const auto& [nSecond, mapLost] : m_mapLostSeconds) {
            for (const auto& [nCommand, nLost] : mapLost) {
                if (m_dir.mapCommands[nCommand].nUnmatched == 0)
                    m_dir.mapSeconds[nSecond].nLost += nLost;
            }
        }
    }

  private:
    struct Pending {
        std::string strBytes;  // as handed over; its buffer is kept when the slot is used again
        size_t nHash = 0;      // of strBytes
        int64_t nAt = 0, nCommand = 0;
        int64_t nNextSame = -1;  // the next sending with the same hash, -1 for none
        bool bMatched = false;
    };
    static size_t HashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

    // The sendings not yet out of the window, numbered in sending order from m_nFirst to m_nSeq
    // (the end): sending n lives in slot n of a ring whose size is a power of two.
    Pending& Slot(int64_t nSeq) {
        return m_vecRing[static_cast<size_t>(nSeq) & (m_vecRing.size() - 1)];
    }
    void GrowRing() {
        std::vector<Pending> vecRing(std::max<size_t>(1024, 2 * m_vecRing.size()));
        for (int64_t n = m_nFirst; n < m_nSeq; ++n) {
            vecRing[static_cast<size_t>(n) & (vecRing.size() - 1)] = std::move(Slot(n));
        }
        m_vecRing.swap(vecRing);
    }

    // The sendings by the hash of their bytes: open addressing, linear probing, each entry the
    // first and the last sending with that hash (the others linked in sending order between).
    struct Chain {
        size_t nHash = 0;
        int64_t nFirst = -1, nLast = -1;  // nFirst -1: the entry is free
    };
    size_t Home(size_t nHash) const {
        // The hash spread again: its low bits alone place the entry.
        return static_cast<size_t>((nHash * 0x9E3779B97F4A7C15ull) >> 20) &
               (m_vecChains.size() - 1);
    }
    Chain* FindChain(size_t nHash) {
        for (size_t i = Home(nHash);; i = (i + 1) & (m_vecChains.size() - 1)) {
            Chain& chain = m_vecChains[i];
            if (chain.nFirst < 0) return nullptr;
            if (chain.nHash == nHash) return &chain;
        }
    }
    void AddToChain(size_t nHash, int64_t nSeq) {
        // At most half full, so that a probe meets a free entry soon.
        if (2 * (m_nChains + 1) > m_vecChains.size()) {
            std::vector<Chain> vecOld(std::max<size_t>(1024, 2 * m_vecChains.size()));
            vecOld.swap(m_vecChains);
            for (const Chain& chain : vecOld) {
                if (chain.nFirst >= 0) Place(chain);
            }
        }
        if (Chain* pChain = FindChain(nHash)) {
            Slot(pChain->nLast).nNextSame = nSeq;
            pChain->nLast = nSeq;
            return;
        }
        Place({nHash, nSeq, nSeq});
        ++m_nChains;
    }
    void Place(const Chain& chain) {
        size_t i = Home(chain.nHash);
        while (m_vecChains[i].nFirst >= 0) i = (i + 1) & (m_vecChains.size() - 1);
        m_vecChains[i] = chain;
    }
    // Takes the chain's entry out, moving back the entries after it that would otherwise no
    // longer be found from their home.
    void RemoveChain(Chain* pChain) {
        const size_t nMask = m_vecChains.size() - 1;
        size_t nHole = static_cast<size_t>(pChain - m_vecChains.data());
        for (size_t i = (nHole + 1) & nMask; m_vecChains[i].nFirst >= 0; i = (i + 1) & nMask) {
            const size_t nHome = Home(m_vecChains[i].nHash);
            // Whether the hole lies on the way from the entry's home to where it stands.
            if (((i - nHome) & nMask) >= ((i - nHole) & nMask)) {
                m_vecChains[nHole] = m_vecChains[i];
                nHole = i;
            }
        }
        m_vecChains[nHole] = Chain{};
        --m_nChains;
    }

    void Admit(const Message& msg, int64_t nSentAt) {
        const int64_t nArrival = nSentAt + m_nBase;
        if (nArrival < m_nRecvStart || nArrival > m_nRecvEnd) {
            ++m_dir.nOutside;
            return;
        }
        ++m_dir.total.nSent;
        ++m_dir.mapCommands[msg.nCommand].nSent;
        const std::string_view bytes = Handed(msg.strPayload);
        if (static_cast<size_t>(m_nSeq - m_nFirst) == m_vecRing.size()) GrowRing();
        const int64_t nSeq = m_nSeq++;
        Pending& pending = Slot(nSeq);
        pending.strBytes.assign(bytes.data(), bytes.size());
        pending.nHash = HashOf(bytes);
        pending.nAt = nSentAt;
        pending.nCommand = msg.nCommand;
        pending.nNextSame = -1;
        pending.bMatched = false;
        AddToChain(pending.nHash, nSeq);
        m_dir.nPeakPending = std::max(m_dir.nPeakPending, static_cast<size_t>(m_nSeq - m_nFirst));
    }

    // Sendings before nBefore can no longer be received: those not received are lost.
    void Expire(int64_t nBefore) {
        for (; m_nFirst < m_nSeq && Slot(m_nFirst).nAt < nBefore; ++m_nFirst) {
            const Pending& pending = Slot(m_nFirst);
            // The oldest sending is the first of those with its hash.
            Chain* pChain = FindChain(pending.nHash);
            if (pending.nNextSame < 0) {
                RemoveChain(pChain);
            } else {
                pChain->nFirst = pending.nNextSame;
            }
            if (!pending.bMatched) {
                ++m_dir.total.nLost;
                ++m_dir.mapCommands[pending.nCommand].nLost;
                if (m_bSeconds) {
                    Second(pending.nAt);  // the second is drawn, losses or none
                    ++m_mapLostSeconds[SecondOf(pending.nAt)][pending.nCommand];
                }
            }
        }
    }

    // nHash: of the bytes msg's host handed over.
    void Receive(const Message& msg, int64_t nRecvAt, size_t nHash) {
        const std::string_view bytes = Handed(msg.strPayload);
        const Pending* pSent = nullptr;  // the same bytes, sent within the window
        if (const Chain* pChain = FindChain(nHash)) {
            // The same bytes sent again are received in the order they were sent.
            for (int64_t n = pChain->nFirst; n >= 0;) {
                Pending& pending = Slot(n);
                const int64_t nNext = pending.nNextSame;
                if (pending.strBytes == bytes) {
                    if (!pending.bMatched) {
                        Deliver(pending, n, nRecvAt - pending.nAt);
                        return;
                    }
                    pSent = &pending;
                }
                n = nNext;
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

    void Deliver(Pending& pending, int64_t nSeq, int64_t nDelay) {
        pending.bMatched = true;
        for (DeliveryCounts* pCounts : {&m_dir.total, &m_dir.mapCommands[pending.nCommand]}) {
            ++pCounts->nDelivered;
            ++pCounts->mapDelayMs[nDelay];
            // Arrived after a message sent later than itself.
            if (nSeq < m_nLastSeq) ++pCounts->nReordered;
        }
        m_nLastSeq = std::max(m_nLastSeq, nSeq);
        if (m_bSeconds) {
            DeliverySecond& second = Second(pending.nAt);
            if (second.nDelivered++ == 0 || nDelay > second.nDelayMax) second.nDelayMax = nDelay;
            second.nDelaySum += nDelay;
        }
    }

    int64_t SecondOf(int64_t nAt) const {
        const int64_t n = nAt - m_dir.nSenderStart;
        return n >= 0 ? n / 1000 : (n - 999) / 1000;
    }
    DeliverySecond& Second(int64_t nAt) { return m_dir.mapSeconds[SecondOf(nAt)]; }

    // Commands of which the receiver got nothing, not a message nor a copy: their sendings are
    // not matched rather than lost.
    void SetUnmatchedApart() {
        for (auto& [nCommand, counts] : m_dir.mapCommands) {
            if (counts.nSent == 0 || counts.nDelivered > 0 || counts.nDuplicated > 0) continue;
            counts.nUnmatched = counts.nLost;
            m_dir.total.nUnmatched += counts.nLost;
            m_dir.total.nLost -= counts.nLost;
            counts.nLost = 0;
        }
    }

    DeliveryDirection& m_dir;
    const int64_t m_nBase, m_nWindowMs, m_nRecvStart, m_nRecvEnd;
    const bool m_bSeconds;
    const Message* m_pNextSend = nullptr;
    // The sendings still in the window (a ring, m_nFirst to m_nSeq) and their chains by hash:
    // flat tables whose slots and byte buffers are used again, so that a sending allocates
    // nothing once they have grown to the window.
    std::vector<Pending> m_vecRing;
    std::vector<Chain> m_vecChains = std::vector<Chain>(1024);
    size_t m_nChains = 0;
    int64_t m_nFirst = 0;
    int64_t m_nSeq = 0, m_nLastSeq = -1;
    std::map<int64_t, std::map<int64_t, int64_t>> m_mapLostSeconds;  // second -> command -> lost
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

// A window in ms of 1, 2 or 5 times a power of ten, at least dMs and at least 10.
int64_t RoundWindowUp(double dMs) {
    for (int64_t nScale = 10;; nScale *= 10) {
        for (int64_t nStep : {1, 2, 5}) {
            if (static_cast<double>(nStep * nScale) >= dMs) return nStep * nScale;
        }
    }
}

// A message counts as delivered when it arrives within the window of the moment the offset
// puts its sending at: the latency and the offset's error must both fit in. When the window
// is too small for what the samples show, most messages seem lost; this says so and names a
// window that holds twice what was seen. Empty when the window is wide enough, or when only
// one way was seen (the latency is then not known apart from the offset).
std::optional<DeliveryWarning> WindowAdvice(const DeliveryReport& report, int64_t nWindowMs,
                                            std::optional<int64_t> nAB,
                                            std::optional<int64_t> nBA) {
    if (!nAB || !nBA) return std::nullopt;
    double dLatency = 0, dUncertainty = 0;
    if (report.bOffsetGiven) {
        dLatency = std::max(static_cast<double>(*nAB) - *report.dOffsetMs,
                            static_cast<double>(*nBA) + *report.dOffsetMs);
    } else {
        // From the sample, as the offset is estimated: half the two least delays each way.
        dLatency = static_cast<double>(*nAB + *nBA) / 2.0;
        dUncertainty = report.dUncertaintyMs.value_or(dLatency + 1.0);
    }
    const double dNeed = std::max(dLatency, 0.0) + dUncertainty;
    if (static_cast<double>(nWindowMs) >= 2.0 * dNeed) return std::nullopt;
    char szUncertainty[96] = "";
    if (!report.bOffsetGiven) {
        std::snprintf(szUncertainty, sizeof szUncertainty,
                      " and the clock offset's uncertainty (+-%.1f ms)", dUncertainty);
    }
    char sz[320];
    std::snprintf(sz, sizeof sz,
                  "the window (%lld ms) is small beside the latencies seen (about %.0f ms)%s: "
                  "messages that take longer count as lost",
                  static_cast<long long>(nWindowMs), dLatency, szUncertainty);
    return DeliveryWarning{DeliveryWarning::Cause::kWindowSmall, sz, RoundWindowUp(2.0 * dNeed)};
}

// The commands of a direction that matched nothing, the first few by number.
DeliveryWarning UnmatchedWarning(const DeliveryDirection& dir) {
    constexpr size_t kNamed = 5;
    std::string strCommands;
    size_t nCommands = 0;
    for (const auto& [nCommand, counts] : dir.mapCommands) {
        if (counts.nUnmatched == 0) continue;
        if (nCommands++ < kNamed)
            strCommands += (strCommands.empty() ? "" : ", ") + FormatCommand(nCommand);
    }
    if (nCommands > kNamed) strCommands += " and " + std::to_string(nCommands - kNamed) + " more";
    return {DeliveryWarning::Cause::kUnmatched,
            std::to_string(dir.total.nUnmatched) + " " + Kind(dir.nOutKind).szName +
                " messages of " + dir.strFrom + " (" + (nCommands == 1 ? "command " : "commands ") +
                strCommands + ") match no " + Kind(dir.nInKind).szName + " message of " +
                dir.strTo + ": not matched, and not counted as lost"};
}

}  // namespace

std::string PairName(int nOut, int nIn) {
    return std::string(Kind(nOut).szName) + ":" + Kind(nIn).szName;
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
    lat.dP99 = at(0.99);
    lat.dMax = at(1.0);
    return lat;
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

    // The low delays of a sample each way, matched by their bytes alone (no window): where the
    // matching starts from, and what the window must hold.
    std::optional<int64_t> nSampleAB, nSampleBA;
    for (const auto& [nOut, nIn] : vecPairs) {
        const auto nFwd = SampleLowDelay(recA, nOut, recB, nIn, setCommands);
        const auto nBack = SampleLowDelay(recB, nOut, recA, nIn, setCommands);
        if (nFwd) nSampleAB = nSampleAB ? std::min(*nSampleAB, *nFwd) : *nFwd;
        if (nBack) nSampleBA = nSampleBA ? std::min(*nSampleBA, *nBack) : *nBack;
    }
    // Where the matching starts from: the receiver's clock less the sender's in each direction.
    int64_t nBaseAB = 0, nBaseBA = 0;
    if (options.dOffsetMs) {
        nBaseAB = std::llround(*options.dOffsetMs);
        nBaseBA = -nBaseAB;
    } else if (nSampleAB && nSampleBA) {
        nBaseAB = (*nSampleAB - *nSampleBA) / 2;
        nBaseBA = -nBaseAB;
    } else if (nSampleAB) {
        nBaseAB = *nSampleAB;
        nBaseBA = -*nSampleAB;
    } else if (nSampleBA) {
        nBaseBA = *nSampleBA;
        nBaseAB = -*nSampleBA;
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
                .Run(sends, receptions, options.vecPairs.empty());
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
            {DeliveryWarning::Cause::kOffsetUnknown,
             std::string(bAB || bBA ? "traffic flows one way only (" +
                                          (bAB ? strA + " to " + strB : strB + " to " + strA) + ")"
                                    : "no message was delivered either way") +
                 ": the clock offset cannot be estimated, so latencies are raw delays that "
                 "include it"});
    }
    if (auto advice = WindowAdvice(report, options.nWindowMs, nSampleAB, nSampleBA)) {
        report.vecWarnings.push_back(std::move(*advice));
    }
    for (const auto& [nOut, nIn] : vecPairs) {
        if (nOut != nIn) continue;
        report.vecWarnings.push_back(
            {DeliveryWarning::Cause::kOneKind,
             std::string("the pair ") + PairName(nOut, nIn) +
                 " takes one kind on both sides: each host's file holds its sendings and its "
                 "receptions alike, so messages of the other direction may count as delivered, "
                 "with latencies below zero"});
    }
    for (const DeliveryDirection& dir : report.vecDirections) {
        if (dir.total.nUnmatched > 0) report.vecWarnings.push_back(UnmatchedWarning(dir));
        if (dir.nOutside > 0) {
            report.vecWarnings.push_back(
                {DeliveryWarning::Cause::kNotRecording,
                 std::to_string(dir.nOutside) + " " + Kind(dir.nOutKind).szName + " messages of " +
                     dir.strFrom + " were sent while " + dir.strTo +
                     " did not record (before its start or after its end): not counted"});
        }
    }
    return report;
}

}  // namespace drtool
