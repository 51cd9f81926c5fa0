// What became of the messages between two hosts of one training. A's outputs are paired with
// B's inputs and B's outputs with A's; a message is known by the bytes its host handed over, so
// both ends of each message are found in the two recordings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "read/recording.h"

namespace drtool {

// The widest window and offset taken: a day, ten years (of 366 days) in ms.
constexpr int64_t kMaxWindowS = 86400;
constexpr int64_t kMaxOffsetMs = 10LL * 366 * 86400 * 1000;

struct DeliveryOptions {
    // (output kind, input kind); empty: TCP output to TCP input and UDP output to UDP input.
    std::vector<std::pair<int, int>> vecPairs;
    int64_t nWindowMs = 2000;  // a message is delivered within this time, or lost
    // B's clock less A's in ms, set by hand; without it the offset is estimated.
    std::optional<double> dOffsetMs;
    std::set<int64_t> setCommands;  // empty: all commands
    // Without pairs chosen, the default pairs are a guess: a command none of whose messages
    // the receiver got is not matched rather than lost (it may go to other hosts, or another
    // kind). Pairs chosen by hand count every message not received as lost.
};

// Counts of one direction, in total or for one command. Delays are the receiver's stamp less
// the sender's, in ms, as stored; latencies are those delays less the clock offset.
struct DeliveryCounts {
    int64_t nSent = 0, nDelivered = 0, nLost = 0, nDuplicated = 0, nReordered = 0;
    int64_t nUnknown = 0;                   // received, but not sent within the window
    std::map<int64_t, int64_t> mapDelayMs;  // delay -> deliveries
    int64_t nUnmatched = 0;  // sent, of a command that matched nothing: neither lost nor delivered
    // The delay at rank p (0 to 1) of the deliveries; nullopt without any.
    std::optional<int64_t> Delay(double dRank) const;
};

// One second of a direction, counted by the sender's stamps, for the plot.
struct DeliverySecond {
    int64_t nDelivered = 0, nLost = 0;
    int64_t nDelaySum = 0, nDelayMax = 0;
};

struct DeliveryDirection {
    std::string strFrom, strTo;
    int nOutKind = 0, nInKind = 0;
    DeliveryCounts total;
    std::map<int64_t, DeliveryCounts> mapCommands;  // by command number
    int64_t nOutside = 0;  // sent while the receiver did not record: not counted
    // Seconds since the sender's training start (nSenderStart, on its clock), by the time of
    // sending; filled only when asked for.
    std::map<int64_t, DeliverySecond> mapSeconds;
    int64_t nSenderStart = 0;
    // The sign that turns the offset into this direction's share: +1 from A to B, -1 back.
    int nSign = 1;
    size_t nPeakPending = 0;  // most sends held for matching at once
};

// What a reader of the counts should know, told in terms of the files and their values; the
// command layer adds what its options can do about it.
struct DeliveryWarning {
    enum class Cause {
        kOffsetUnknown,  // no delivery one way or either: latencies are raw delays
        kWindowSmall,    // the window is small beside the latencies seen
        kOneKind,        // a pair takes one kind on both sides
        kNotRecording,   // messages sent while the receiver did not record
        kUnmatched,      // commands of a direction that matched nothing, counted apart
    };
    Cause cause = Cause::kOffsetUnknown;
    std::string strText;
    int64_t nWindowMs = 0;  // kWindowSmall: a round window that would hold those latencies
};

struct DeliveryReport {
    std::string strA, strB;  // host names
    // B's clock less A's, and how far the truth may lie from it; both empty with traffic one
    // way only (the latencies are then raw delays), the uncertainty empty when set by hand.
    std::optional<double> dOffsetMs, dUncertaintyMs;
    bool bOffsetGiven = false;
    std::vector<DeliveryDirection> vecDirections;
    std::vector<DeliveryWarning> vecWarnings;
    // A latency of a direction: its delay less that direction's share of the offset.
    double Latency(const DeliveryDirection& dir, int64_t nDelayMs) const {
        return static_cast<double>(nDelayMs) - dir.nSign * dOffsetMs.value_or(0.0);
    }
};

// Reads each paired kind of both recordings once (and, to find the clocks' rough offset, the
// start of each); holds only the sends of one matching window at a time.
DeliveryReport AnalyseDelivery(Recording& recA, const std::string& strA, Recording& recB,
                               const std::string& strB, const DeliveryOptions& options,
                               bool bSeconds = false);

// The latencies of a direction's counts (the whole direction's or one command's) at the ranks
// people ask for; each nullopt without deliveries.
struct Latencies {
    std::optional<double> dP50, dP95, dP99, dMax;
};
Latencies LatenciesOf(const DeliveryReport& report, const DeliveryDirection& dir,
                      const DeliveryCounts& counts);

// "udp-out:udp-in" of an output kind and an input kind.
std::string PairName(int nOut, int nIn);

}  // namespace drtool
