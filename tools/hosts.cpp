/*
 * Pairs recordings with the hosts they came from and checks that they belong together.
 * ParseHostFile gives each argument a host name, OpenHosts opens the files in the order given, and
 * NotOneTraining compares their training rows and returns a complaint, or an empty string when
 * there is none.
 */
#include "hosts.h"

#include <algorithm>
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
    // Made absolute so that a bare "x.db" given inside the folder still shows its parents; if that
    // fails, the text as given must do. The path returned stays the user's own.
    std::error_code ec;
    fs::path path = fs::absolute(strArg, ec).lexically_normal();
    if (ec) path = fs::path(strArg);
    const fs::path folder = path.parent_path();
    // "/data/hostA/Record_Data/x.db" gives hostA. Directly under the root there is no such name,
    // and the file's stem is used.
    if (folder.filename() == "Record_Data" && !folder.parent_path().filename().empty()) {
        return {folder.parent_path().filename().string(), strArg};
    }
    return {path.stem().string(), strArg};
}

std::vector<HostRecording> OpenHosts(const std::vector<HostFile>& vecFiles) {
    std::vector<HostRecording> vecHosts;
    std::set<std::string> setNames;
    for (const HostFile& file : vecFiles) {
        // Checked before the file is opened. Names taken from stems can clash too: a/1.db and
        // b/1.db are both "1".
        if (!setNames.insert(file.strHost).second) {
            throw UsageError("host " + file.strHost + " is named twice; name each file: NAME=FILE");
        }
        vecHosts.push_back({file.strHost, std::make_unique<Recording>(file.strPath)});
    }
    return vecHosts;
}

namespace {

// Shows the end as stored, without the lower bound that NotOneTraining puts on it.
std::string Span(const HostRecording& host) {
    const TrainingRow& row = host.pRec->Training();
    return host.strHost + " " + DateTime(row.nStartDate, row.nStartMs) + " to " +
           DateTime(row.nEndDate, row.nEndMs);
}

}  // namespace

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
    // The spans overlap when the latest start lies before the earliest end.
    const auto start = [](const HostRecording& h) { return h.pRec->Training().Start(); };
    // An end before the start counts as the start, so that a recording spans at least one instant
    // and cannot fail to overlap itself.
    const auto end = [](const HostRecording& h) {
        return std::max(h.pRec->Training().Start(), h.pRec->Training().End());
    };
    const auto latest = std::max_element(vecHosts.begin(), vecHosts.end(),
                                         [&](auto& a, auto& b) { return start(a) < start(b); });
    const auto earliest = std::min_element(vecHosts.begin(), vecHosts.end(),
                                           [&](auto& a, auto& b) { return end(a) < end(b); });
    // With spans 10 to 20, 15 to 30 and 18 to 25, the latest start 18 is not after the earliest
    // end 20, so all share 18 to 20. Spans that merely touch pass.
    if (start(*latest) > end(*earliest)) {
        return "the recordings do not overlap in time: " + Span(*earliest) + ", but " +
               Span(*latest);
    }
    return std::string();
}

}  // namespace drtool
