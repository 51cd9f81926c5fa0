// The centre's archive: what each recording holds, and what went between the hosts of each
// training, kept in one store so that questions about many trainings need not open their
// files. The messages stay in the recordings; the archive points to them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/store.h"

namespace drtool::archive {

// A recording to add, with the name of the host that recorded it.
struct FileToAdd {
    std::string strHost, strPath;
};

enum class AddResult {
    Added,      // new to the archive
    Replaced,   // its earlier rows gave way to the file as it is now
    Unchanged,  // size, time and SHA-256 as when it was added: not read again
    Failed,     // not read: strError says why; the archive holds what it held
};

struct AddOutcome {
    std::string strHost, strPath;  // the path as the archive keeps it: absolute
    AddResult result = AddResult::Failed;
    std::string strError;
};

struct AddReport {
    std::vector<AddOutcome> vecFiles;
    size_t nDeliveries = 0;                // directions between two hosts newly worked out
    std::vector<std::string> vecWarnings;  // each begins with a path
    size_t Count(AddResult result) const;
};

// Called after each file, and after each pair of hosts whose delivery was worked out.
struct AddProgress {
    size_t nFilesDone = 0, nFiles = 0;
    size_t nPairsDone = 0;
};

// Adds each file, then works out delivery between the hosts of each training that an added
// file joins (same training and course, overlapping times) where it is not known yet. A file
// that cannot be read is told in the report and the others are added. Throws StoreError when
// the store fails; what was committed before stays.
AddReport AddRecordings(Store& store, const std::vector<FileToAdd>& vecFiles,
                        const std::function<void(const AddProgress&)>& fnProgress = {});

// What a training's file is now, beside what it was when it was added. Changed: its size or
// time differs (its content is not read again to tell).
enum class FileState { Present, Changed, Missing };
const char* FileStateName(FileState state);  // "present", "changed", "missing"

// Which trainings a question asks for; each filter left empty takes every training.
struct TrainingQuery {
    std::optional<int64_t> nCourse, nTraining;
    std::optional<std::string> strHost;     // one of the training's hosts
    std::optional<int64_t> nSince, nUntil;  // its start date (YYYYMMDD), both ends included
    std::optional<double> dLostOverPct;     // its worst direction lost more than this share
    bool bNotSound = false;                 // one of its files came through unsound
    size_t nLimit = 0;                      // at most this many, the latest first; 0: all
};

struct TrainingSummary {
    int64_t nCourse = 0, nTraining = 0;
    int64_t nStartDate = 0, nEndDate = 0;
    std::string strStart, strEnd;  // "2026-12-22 17:04:17.139", local time of the recordings
    int64_t nDurationMs = 0;
    std::vector<std::string> vecHosts;  // sorted
    int64_t nRecordings = 0, nMessages = 0, nBytes = 0;
    int64_t nNotSound = 0;                // recordings that did not come through sound
    int64_t nLost = 0;                    // over every direction
    std::optional<double> dWorstLostPct;  // the direction that lost the most; none without one
    // Of the training's files as they are now.
    int64_t nMissing = 0, nChanged = 0;
};

struct TrainingList {
    std::vector<TrainingSummary> vecTrainings;
    bool bMore = false;  // the limit left trainings out (they are not counted: that would read
                         // every one of them)
};
TrainingList ListTrainings(Store& store, const TrainingQuery& query);

struct ArchivedKind {
    int nKind = 0;
    std::string strName;
    int64_t nMessages = 0, nBytes = 0;
    double dPerSecond = 0;  // over the training's span
};

struct ArchivedCommand {
    int nKind = 0;
    int64_t nCommand = 0, nMessages = 0, nBytes = 0;
};

struct ArchivedRecording {
    std::string strHost, strPath, strSha256, strAddedAt;
    int64_t nSize = 0;
    FileState state = FileState::Present;
    int64_t nStartDate = 0, nEndDate = 0;
    std::string strStart, strEnd;
    int64_t nDurationMs = 0;
    std::vector<std::string> vecSystemIds;  // the stored lists, in the order of Systems()
    bool bExactSchema = false, bSound = false;
    int64_t nFindings = 0;
    std::optional<std::string> strFirstFinding;
    std::optional<std::string> strCatalogue, strCatalogueSha256;
    int64_t nMessages = 0, nBytes = 0;
    std::vector<ArchivedKind> vecKinds;        // the five, in order
    std::vector<ArchivedCommand> vecCommands;  // by kind, then command
};

struct ArchivedDelivery {
    std::string strFrom, strTo, strPair;
    int64_t nSent = 0, nDelivered = 0, nLost = 0, nDuplicated = 0, nReordered = 0;
    std::optional<double> dP50, dP95, dP99, dMax;  // latencies in ms
    std::optional<double> dOffsetMs, dUncertaintyMs;
};

struct TrainingDetail {
    TrainingSummary summary;
    std::vector<ArchivedRecording> vecRecordings;  // by host
    std::vector<ArchivedDelivery> vecDeliveries;   // by hosts, then pair
};
// One training; without a course, the one course that holds this training number. Throws
// Error when the archive holds no such training, or the number in several courses.
TrainingDetail ShowTraining(Store& store, int64_t nTraining, std::optional<int64_t> nCourse);

// The files of a training with their hosts, in the order of the hosts: for the verbs that read
// the recordings themselves. Throws as ShowTraining does.
std::vector<FileToAdd> TrainingFiles(Store& store, int64_t nTraining, int64_t nCourse);

// "YYYY-MM-DD" -> YYYYMMDD; nullopt when the text is not such a date.
std::optional<int64_t> ParseDate(const std::string& strText);

}  // namespace drtool::archive
