/*
 * Turns the options of the list verb into a ListFilter, has ListFolder collect the matching files
 * and hands them to WriteList, which prints to standard output. A file that cannot be read does
 * not end the run: the callback turns its exception into an error text and a recovery hint, and
 * the number of such files decides the exit status.
 */
#include "verbs/list.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "read/listing.h"
#include "write/list.h"

namespace drtool {

namespace {

// "2026-12-01" or "20261201" as YYYYMMDD; throws UsageError.
int64_t ParseDate(const std::string& strText) {
    std::string str = Trim(strText);
    if (str.size() == 10 && str[4] == '-' && str[7] == '-')
        str = str.substr(0, 4) + str.substr(5, 2) + str.substr(8, 2);
    int64_t nDate = 0;
    // Digits are checked before the conversion, so a sign or a space inside is refused. For
    // 20261201, nDate / 100 % 100 is 12 and nDate % 100 is 1: the month must be 1 to 12 and the
    // day 1 to 31.
    if (str.size() != 8 || str.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt64(str, nDate) || nDate / 100 % 100 < 1 || nDate / 100 % 100 > 12 ||
        nDate % 100 < 1 || nDate % 100 > 31) {
        throw UsageError("bad date '" + strText + "': YYYY-MM-DD, e.g. 2026-12-01");
    }
    return nDate;
}

}  // namespace

void AddListVerb(Program& program) {
    struct Args {
        std::string strFolder, strSince;
        std::optional<int64_t> nTrainNo, nCourseNo;
        bool bJson = false;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("list", "every recording in a Record_Data folder");
    cmd.Option("DIR", pArgs->strFolder, "the folder").Required();
    cmd.Option("--training", pArgs->nTrainNo, "only this training number");
    cmd.Option("--course", pArgs->nCourseNo, "only this course number");
    cmd.Option("--since", pArgs->strSince,
               "only trainings that started on this date or later (YYYY-MM-DD)");
    cmd.Flag("--json", pArgs->bJson, "as a JSON array, for programs");
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool list build/lib/Record_Data",
                  "drtool list build/lib/Record_Data --course 3 --since 2026-12-01 --json"});
    cmd.Runs([pArgs] {
        ListFilter filter;
        filter.nTrainNo = pArgs->nTrainNo;
        filter.nCourseNo = pArgs->nCourseNo;
        filter.bLenient = pArgs->open.bLenient;
        if (!pArgs->strSince.empty()) filter.nSinceDate = ParseDate(pArgs->strSince);
        const std::vector<ListedFile> vecFiles = ListFolder(pArgs->strFolder, filter);
        const int nBad =
            WriteList(vecFiles, pArgs->strFolder, filter, std::cout, pArgs->bJson,
                      [](const ListedFile& file, const std::exception& e) {
                          return Unreadable{ErrorText(e), RecoverHint(file.strPath, e)};
                      });
        // The listing is already written here. The count goes to standard error, so that --json
        // output stays parseable, and status 1 tells a script that some entries are unreadable.
        if (nBad > 0) {
            std::cerr << "drtool: " << nBad << (nBad == 1 ? " file" : " files") << " in "
                      << pArgs->strFolder << " cannot be read\n";
            return 1;
        }
        return 0;
    });
}

}  // namespace drtool
