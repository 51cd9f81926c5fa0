/*
 * Lists the ".db" files directly in a folder, each with its training row, writer state and message
 * counts. ListFolder passes every regular file to ReadListed, which opens it, applies the filter
 * and returns an entry or nothing. A file that fails with Error still gets an entry, which carries
 * the exception, so one broken recording does not end the listing.
 */
#include "read/listing.h"

#include <algorithm>
#include <filesystem>

namespace drtool {

namespace fs = std::filesystem;

namespace {

// False when the filter leaves the training out.
bool Chosen(const TrainingRow& row, const ListFilter& filter) {
    // A filter field that is not set excludes nothing, and the since date itself is included.
    return !(filter.nTrainNo && row.nTrainNo != *filter.nTrainNo) &&
           !(filter.nCourseNo && row.nCourseNo != *filter.nCourseNo) &&
           !(filter.nSinceDate && row.nStartDate < *filter.nSinceDate);
}

// What the file holds, or the Error that says why it cannot be read; nothing when the filter
// leaves it out.
std::optional<ListedFile> ReadListed(const fs::path& path, const ListFilter& filter) {
    ListedFile file;
    file.strName = path.filename().string();
    file.strPath = path.string();
    try {
        OpenOptions options;
        options.bLenient = filter.bLenient;
        Recording rec(file.strPath, options);
        file.row = rec.Training();
        // Tested before the counts are taken, so a training left out costs no further reading.
        if (!Chosen(file.row, filter)) return std::nullopt;
        file.state = ReadWriterState(rec);
        for (const KindInfo& kind : Kinds()) {
            // Kind codes start at 1 and array slots at 0.
            file.arrCounts[static_cast<size_t>(kind.nCode - 1)] = rec.Count(kind.nCode);
            file.nTotal += file.arrCounts[static_cast<size_t>(kind.nCode - 1)];
        }
        file.bExactSchema = rec.ExactSchema();
    } catch (const Error&) {
        file.pError = std::current_exception();
    }
    return file;
}

}  // namespace

std::vector<ListedFile> ListFolder(const std::string& strFolder, const ListFilter& filter) {
    std::error_code ec;
    if (!fs::is_directory(strFolder, ec)) {
        throw Error(strFolder +
                    (fs::exists(strFolder, ec) ? ": not a folder" : ": no such folder"));
    }
    std::vector<ListedFile> vecFiles;
    for (const auto& entry : fs::directory_iterator(strFolder, ec)) {
        if (entry.path().extension() != ".db" || !entry.is_regular_file(ec)) continue;
        if (std::optional<ListedFile> file = ReadListed(entry.path(), filter)) {
            vecFiles.push_back(std::move(*file));
        }
    }
    std::sort(vecFiles.begin(), vecFiles.end(), [](const ListedFile& a, const ListedFile& b) {
        // Directory order is unspecified, so the sort fixes it: readable files first by start,
        // then the bad ones, which share start 0 and so fall back to their names.
        if (a.Bad() != b.Bad()) return !a.Bad();
        const int64_t nStartA = a.Bad() ? 0 : a.row.Start(), nStartB = b.Bad() ? 0 : b.row.Start();
        if (nStartA != nStartB) return nStartA < nStartB;
        return a.strName < b.strName;
    });
    return vecFiles;
}

}  // namespace drtool
