#include "read/hosts.h"

#include <filesystem>
#include <set>

namespace drtool {

namespace fs = std::filesystem;

HostFile ParseHostFile(const std::string& strArg) {
    const size_t nEq = strArg.find('=');
    // A name holds no slash: "a=b/c.db" is named, "dir=x/c.db" too, "./a=b.db" is a path.
    if (nEq != std::string::npos && strArg.substr(0, nEq).find('/') == std::string::npos) {
        if (nEq == 0) throw UsageError("'" + strArg + "': the host name before '=' is empty");
        if (nEq + 1 == strArg.size()) throw UsageError("'" + strArg + "': no file after '='");
        return {strArg.substr(0, nEq), strArg.substr(nEq + 1)};
    }
    std::error_code ec;
    fs::path path = fs::absolute(strArg, ec).lexically_normal();
    if (ec) path = fs::path(strArg);
    const fs::path folder = path.parent_path();
    if (folder.filename() == "Record_Data" && !folder.parent_path().filename().empty()) {
        return {folder.parent_path().filename().string(), strArg};
    }
    return {path.stem().string(), strArg};
}

std::vector<HostRecording> OpenHosts(const std::vector<HostFile>& vecFiles) {
    std::vector<HostRecording> vecHosts;
    std::set<std::string> setNames;
    for (const HostFile& file : vecFiles) {
        if (!setNames.insert(file.strHost).second) {
            throw UsageError("host " + file.strHost + " is named twice; name each file: NAME=FILE");
        }
        vecHosts.push_back({file.strHost, std::make_unique<Recording>(file.strPath)});
    }
    return vecHosts;
}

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
