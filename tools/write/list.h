// What drtool list writes of a folder's recordings (read/listing.h): one line each under a
// header, or one JSON array.
#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "read/listing.h"

namespace drtool {

// What a list says of a file that cannot be read: why, and what could be done about it.
struct Unreadable {
    std::string strWhy;   // a message that begins with the file's path loses it: the list names it
    std::string strHint;  // follows the reason on the file's line; not in the JSON
};
// The words for a file's error. Without them, the error's own, with no hint: the command layer
// gives words that name its options and verbs.
using UnreadableWords = std::function<Unreadable(const ListedFile& file, const std::exception& e)>;

// The files of strFolder as ListFolder gives them. Text has one line per file under a header; a
// list without a file says so, and whether the filter left some out. Returns the number of
// files that cannot be read.
int WriteList(const std::vector<ListedFile>& vecFiles, const std::string& strFolder,
              const ListFilter& filter, std::ostream& out, bool bJson,
              const UnreadableWords& fnWords = {});

}  // namespace drtool
