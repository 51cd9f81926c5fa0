// Bookmarks of a training: moments of the recording's clock with a text, kept in a JSON file
// that the replay adds to and the report marks on its charts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

struct Bookmark {
    int64_t nAt = 0;  // a point of LocalMs
    std::string strText;
};

// The file: {"training": {"train_no": N, "course_no": N, "start": "ISO local"},
//            "bookmarks": [{"at": "ISO local", "text": "..."}, ...]}
// in the order they were added. The training says whose moments they are, so that bookmarks
// of another training are never shown as this one's. The schema is
// docs/schema/drtool-bookmarks.schema.json.
struct Bookmarks {
    std::optional<TrainingRow> training;  // only the numbers and the start are kept
    std::vector<Bookmark> vecMarks;

    // The first bookmark with this text, or nullptr.
    const Bookmark* Find(const std::string& strText) const;
    // A text for a bookmark made without one (a key): the lowest number that no bookmark has.
    std::string NextName() const;
    // True when the file names no training or this one (its numbers and its start).
    bool Of(const TrainingRow& row) const;
};

// The bookmarks of a file's text; throws Error naming strPath when it is not such a file.
Bookmarks ParseBookmarks(const std::string& strText, const std::string& strPath);
// The file's text, with its line break at the end.
std::string BookmarksJson(const Bookmarks& marks);
// The largest bookmarks file read, in bytes.
constexpr size_t kMaxBookmarksBytes = 16 << 20;
// The bookmarks file at strPath, of one of these trainings (the first when the file names none);
// a missing file gives no bookmarks of the first when bMayBeMissing. Throws Error for a file
// that cannot be read, is no bookmarks file or holds another training's.
Bookmarks LoadBookmarks(const std::string& strPath, const std::vector<TrainingRow>& vecTrainings,
                        bool bMayBeMissing);

}  // namespace drtool
