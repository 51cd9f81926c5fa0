/*
 * Merges the recordings of several hosts into one sequence ordered by time, even where a host's
 * clock was set back while recording. FindClockSteps first measures how far a host's messages fall
 * behind its latest time; given as the host's entry in the order, that figure tells its HostStream
 * how long to hold messages in a heap. ForEachInTime repeatedly visits the earliest head among the
 * streams, and refills only the stream it took from. The streams add what they hold to one shared
 * byte count, so the memory bound covers them together.
 */
#include "read/timeline.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "read/format.h"

namespace drtool {

namespace {

// One host's messages, as its file holds them or in time order: a message is handed out once
// a message nDropMs later than it has been read, for none after that can then be earlier.
class HostStream {
  public:
    // nHeldAll counts what every host's stream holds, against nMaxHeld.
    HostStream(HostRecording& host, const Filter& filter, int64_t nDropMs, size_t& nHeldAll,
               size_t nMaxHeld)
        : m_strHost(host.strHost),
          m_cursor(*host.pRec, filter),
          m_nDropMs(nDropMs),
          m_nHeldAll(nHeldAll),
          m_nMaxHeld(nMaxHeld) {}

    const Message* Head() {
        // With a drop of 1495 ms, a message at 5000 waits until one at 6495 or later has been
        // read. With a drop of 0 the message just read is released at once, even when it is
        // earlier than the one before, which keeps the file's order.
        while (!m_bEnd && (m_heap.empty() || m_heap.front().msg.At() > m_nSeenMs - m_nDropMs)) {
            const Message* p = m_cursor.Next();
            if (p == nullptr) {
                m_bEnd = true;
                break;
            }
            // The first message sets the latest time outright, so the initial 0 is never taken for
            // a time that was read.
            m_nSeenMs = m_heap.empty() && m_nSeq == 0 ? p->At() : std::max(m_nSeenMs, p->At());
            m_nHeldAll += p->strPayload.size() + sizeof(Held);
            if (m_nHeldAll > m_nMaxHeld) {
                throw TooMuchHeld(m_strHost + "'s clock steps back by " +
                                  std::to_string(m_nDropMs) + " ms: more than " +
                                  std::to_string(m_nMaxHeld >> 20) +
                                  " MiB of the hosts' messages would be held to put them in "
                                  "time order");
            }
            m_heap.push_back({*p, m_nSeq++});
            std::push_heap(m_heap.begin(), m_heap.end(), Later);
        }
        return m_heap.empty() ? nullptr : &m_heap.front().msg;
    }
    void Pop() {
        std::pop_heap(m_heap.begin(), m_heap.end(), Later);
        // Takes off exactly what Head added for this message; pop_heap has moved it to the back
        // with its payload intact. The heap must not be empty here.
        m_nHeldAll -= m_heap.back().msg.strPayload.size() + sizeof(Held);
        m_heap.pop_back();
    }

  private:
    struct Held {
        Message msg;
        int64_t nSeq;  // capture order among messages of one millisecond
    };
    // The standard heap keeps its largest element in front, so comparing by "later" puts the
    // earliest message there, and the lower sequence number first among equal times.
    static bool Later(const Held& a, const Held& b) {
        return a.msg.At() != b.msg.At() ? a.msg.At() > b.msg.At() : a.nSeq > b.nSeq;
    }
    std::string m_strHost;
    Recording::Cursor m_cursor;
    int64_t m_nDropMs;
    int64_t m_nSeenMs = 0;  // the latest time read
    int64_t m_nSeq = 0;
    size_t& m_nHeldAll;
    size_t m_nMaxHeld;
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
        // Steps are counted against the message just before, but the drop against the latest time
        // so far. Times 100, 90, 95, 80 give two steps, of 10 and 15 ms, and a largest drop of 20.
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
                   const HostOrder& order, size_t nMaxHeldBytes) {
    size_t nHeldAll = 0;
    std::vector<HostStream> vecStreams;
    vecStreams.reserve(vecHosts.size());
    for (size_t i = 0; i < vecHosts.size(); ++i) {
        // A host beyond the end of the order gets a drop of 0, so an empty order leaves every host
        // in its file's order.
        vecStreams.emplace_back(vecHosts[i], filter, i < order.size() ? order[i] : 0, nHeldAll,
                                nMaxHeldBytes);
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
        // The head points into its stream's heap, so it is visited before Pop destroys it and then
        // fetched anew. The other streams' heaps are untouched, and their head pointers stay
        // valid.
        fnVisit(*vecHeads[nNext], nNext);
        vecStreams[nNext].Pop();
        vecHeads[nNext] = vecStreams[nNext].Head();
    }
}

}  // namespace drtool
