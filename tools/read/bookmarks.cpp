// The bookmarks file, read and written.
#include "read/bookmarks.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "read/console.h"
#include "read/error.h"

namespace drtool {

// Converts between the JSON text of a bookmarks file and a Bookmarks value, and picks names for
// new marks. LoadBookmarks reads the file, passes its text to ParseBookmarks and compares the
// training named there with the caller's through Bookmarks::Of; BookmarksJson writes the same
// shape that ParseBookmarks accepts. Times are IsoLocal text in the file and points of LocalMs in
// memory, so a start must survive that round trip to the millisecond for Of to match it.
const Bookmark* Bookmarks::Find(const std::string& strText) const {
    for (const Bookmark& mark : vecMarks) {
        if (mark.strText == strText) return &mark;
    }
    return nullptr;
}

std::string Bookmarks::NextName() const {
    std::set<std::string> setTaken;
    for (const Bookmark& mark : vecMarks) setTaken.insert(mark.strText);
    // Ends without a limit: with k texts taken, one of 1 to k + 1 is free. With "1", "3" and
    // "door" taken it gives "2".
    for (size_t n = 1;; ++n) {
        if (setTaken.count(std::to_string(n)) == 0) return std::to_string(n);
    }
}

bool Bookmarks::Of(const TrainingRow& row) const {
    // A training parsed from a file has only these fields set, so the end must stay out of the
    // comparison.
    return !training || (training->nTrainNo == row.nTrainNo &&
                         training->nCourseNo == row.nCourseNo && training->Start() == row.Start());
}

namespace {

// The date and time of day of a point of LocalMs, as a training row keeps them.
void SplitPoint(int64_t nPoint, TrainingRow& row) {
    constexpr int64_t kDayMs = 86400000;
    const std::string strIso = IsoLocal(nPoint);
    // The offsets rely on a four-digit year, which ParseIsoLocal has already required: 2026-12-22
    // becomes 20261222.
    row.nStartDate = std::stoll(strIso.substr(0, 4)) * 10000 +
                     std::stoll(strIso.substr(5, 2)) * 100 + std::stoll(strIso.substr(8, 2));
    // % keeps the sign of a negative point; adding a day and reducing again gives 0 to 86399999,
    // so -1 becomes 86399999.
    row.nStartMs = ((nPoint % kDayMs) + kDayMs) % kDayMs;
}

}  // namespace

Bookmarks ParseBookmarks(const std::string& strText, const std::string& strPath) {
    const auto bad = [&](const std::string& strWhat) {
        return Error(strPath + ": not a bookmarks file: " + strWhat);
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(strText);
    } catch (const nlohmann::json::exception&) {
        throw bad("no JSON");
    }
    // The order matters: [] with a key throws on an array and would insert a null for a missing
    // key.
    if (!j.is_object() || !j.contains("bookmarks") || !j["bookmarks"].is_array()) {
        throw bad("no \"bookmarks\" list");
    }
    Bookmarks marks;
    const auto point = [&](const nlohmann::json& v, const std::string& strWhere) {
        int64_t nPoint = 0;
        if (!v.is_string() || !ParseIsoLocal(v.get<std::string>(), nPoint)) {
            throw bad(strWhere + " is no time of the form 2026-12-22T14:30:00.000");
        }
        return nPoint;
    };
    if (j.contains("training")) {
        const nlohmann::json& t = j["training"];
        // [] on a const object is undefined for a missing key, so each contains must come before
        // its access.
        if (!t.is_object() || !t.contains("train_no") || !t["train_no"].is_number_integer() ||
            !t.contains("course_no") || !t["course_no"].is_number_integer() ||
            !t.contains("start")) {
            throw bad("\"training\" needs train_no, course_no and start");
        }
        TrainingRow row;
        row.nTrainNo = t["train_no"].get<int64_t>();
        row.nCourseNo = t["course_no"].get<int64_t>();
        SplitPoint(point(t["start"], "the training's start"), row);
        marks.training = row;
    }
    size_t nIndex = 0;
    for (const nlohmann::json& m : j["bookmarks"]) {
        const std::string strWhere = "bookmark " + std::to_string(++nIndex);
        if (!m.is_object() || !m.contains("at") || !m.contains("text") || !m["text"].is_string()) {
            throw bad(strWhere + " needs \"at\" and \"text\"");
        }
        marks.vecMarks.push_back(
            {point(m["at"], strWhere + "'s time"), m["text"].get<std::string>()});
    }
    return marks;
}

std::string BookmarksJson(const Bookmarks& marks) {
    // ordered_json keeps the order of insertion, so the training stands first; plain json would
    // sort "bookmarks" before it.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (marks.training) {
        j["training"] = {{"train_no", marks.training->nTrainNo},
                         {"course_no", marks.training->nCourseNo},
                         {"start", IsoLocal(marks.training->Start())}};
    }
    j["bookmarks"] = nlohmann::ordered_json::array();
    for (const Bookmark& mark : marks.vecMarks) {
        j["bookmarks"].push_back({{"at", IsoLocal(mark.nAt)}, {"text", Utf8Text(mark.strText)}});
    }
    return j.dump(2) + "\n";
}

Bookmarks LoadBookmarks(const std::string& strPath, const std::vector<TrainingRow>& vecTrainings,
                        bool bMayBeMissing) {
    struct stat st {};
    // Only ENOENT counts as missing. lstat does not follow links, so a dangling link goes on to
    // the read below, as does a path that may not be looked up. vecTrainings must hold at least
    // one row, since front() is taken here and further down.
    if (bMayBeMissing && ::lstat(strPath.c_str(), &st) != 0 && errno == ENOENT) {
        Bookmarks marks;
        marks.training = vecTrainings.front();
        return marks;
    }
    Bookmarks marks =
        ParseBookmarks(ReadBoundedFile(strPath, "bookmarks file", kMaxBookmarksBytes), strPath);
    if (!marks.training) {
        marks.training = vecTrainings.front();
        return marks;
    }
    // What is returned keeps the training as the file gave it, without the end that the matching
    // row has.
    for (const TrainingRow& row : vecTrainings) {
        if (marks.Of(row)) return marks;
    }
    throw Error(strPath + " holds the bookmarks of training " +
                std::to_string(marks.training->nTrainNo) + " (course " +
                std::to_string(marks.training->nCourseNo) + ", started " +
                FormatPoint(marks.training->Start()) + "), not of this one (training " +
                std::to_string(vecTrainings.front().nTrainNo) + ", course " +
                std::to_string(vecTrainings.front().nCourseNo) + ", started " +
                FormatPoint(vecTrainings.front().Start()) + ")");
}

}  // namespace drtool
