#include "read/hosts.h"

namespace drtool {

std::string NotOneTraining(const std::vector<HostRecording>& vecHosts) {
    if (vecHosts.empty()) return std::string();
    const HostRecording& first = vecHosts.front();
    const TrainingRow& row0 = first.pRec->Training();
    for (const HostRecording& host : vecHosts) {
        const TrainingRow& row = host.pRec->Training();
        if (row.nTrainNo != row0.nTrainNo || row.nCourseNo != row0.nCourseNo) {
            return "not one training: " + first.strHost + " recorded training " +
                   std::to_string(row0.nTrainNo) + " of course " + std::to_string(row0.nCourseNo) +
                   ", " + host.strHost + " training " + std::to_string(row.nTrainNo) +
                   " of course " + std::to_string(row.nCourseNo);
        }
    }
    // The spans overlap when the latest start lies before the earliest end. A span reaches to
    // the last message, past a stored end that a file still being recorded has not moved yet.
    std::vector<std::pair<int64_t, int64_t>> vecSpans;
    for (const HostRecording& host : vecHosts) vecSpans.push_back(host.pRec->Span());
    size_t nLatest = 0, nEarliest = 0;
    for (size_t i = 0; i < vecSpans.size(); ++i) {
        if (vecSpans[i].first > vecSpans[nLatest].first) nLatest = i;
        if (vecSpans[i].second < vecSpans[nEarliest].second) nEarliest = i;
    }
    if (vecSpans[nLatest].first > vecSpans[nEarliest].second) {
        auto span = [&](size_t i) {
            return vecHosts[i].strHost + " " + FormatPoint(vecSpans[i].first) + " to " +
                   FormatPoint(vecSpans[i].second);
        };
        return "the recordings do not overlap in time: " + span(nEarliest) + ", but " +
               span(nLatest);
    }
    return std::string();
}

}  // namespace drtool
