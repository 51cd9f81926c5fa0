// libFuzzer harness for check and recover on damaged recordings. The mutator works on pages,
// as crashes and bad disks damage files: a page copied over another, two pages swapped, a
// child pointer sent elsewhere, bytes changed in a page's header and cell pointers, a page
// zeroed or overwritten, the file cut short; now and then libFuzzer's own byte mutations
// within one page. The seed is a recording the recorder made, with 1 KiB pages so that the
// trees are deep and long messages spill onto overflow pages.
//
// Findings: a crash, a sanitizer report, a run past libFuzzer's -timeout, JSON that does not
// parse, and a recovered file that is not sound page by page or does not hold the rows its
// report says it kept.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "page_mutants.h"
#include "read/check.h"
#include "read/salvage.h"
#include "write/recovered_file.h"
#include "write/salvage_report.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* pData, size_t nSize, size_t nMaxSize);

namespace {

// A private folder for the files, removed when the fuzzer ends.
struct Folder {
    std::string str;
    Folder() {
        const char* szTmp = std::getenv("TMPDIR");
        str = std::string(szTmp != nullptr ? szTmp : "/tmp") + "/drtool-salvage-fuzz-XXXXXX";
        if (mkdtemp(str.data()) == nullptr) std::abort();
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(str, ec);
    }
};

[[noreturn]] void Fail(const char* szWhat, const std::string& strDetail) {
    std::fprintf(stderr, "%s: %s\n", szWhat, strDetail.c_str());
    std::abort();
}

int64_t Count(sqlite3* pDB, const std::string& strTable) {
    sqlite3_stmt* pStmt = nullptr;
    int64_t n = -1;
    const std::string strSQL = "select count(*) from " + drtool::Quoted(strTable);
    if (sqlite3_prepare_v2(pDB, strSQL.c_str(), -1, &pStmt, nullptr) == SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    return n;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* pData, size_t nSize, size_t nMaxSize,
                                          unsigned int nSeed) {
    std::minstd_rand random(nSeed);
    if (nSize < 2 * pagemutants::PageSize(pData, nSize)) {
        return LLVMFuzzerMutate(pData, nSize, nMaxSize);
    }
    // libFuzzer's own mutations within a page, its size kept.
    return pagemutants::Mutate(pData, nSize, random, [](uint8_t* p, size_t n) {
        std::vector<uint8_t> vec(p, p + n);
        const size_t nNew = LLVMFuzzerMutate(vec.data(), n, n);
        std::memcpy(p, vec.data(), std::min(nNew, n));
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const Folder s_folder;
    // A name the recorder gives, so that recover builds a lost training row from it.
    const std::string strPath = s_folder.str + "/777001-4-220372905.db";
    const std::string strOut = s_folder.str + "/recovered.db";
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pData), static_cast<std::streamsize>(nSize));
    }
    const drtool::Verdict verdict = drtool::CheckRecording(strPath);
    std::ostringstream checkJson;
    drtool::WriteVerdictsJson({verdict}, checkJson);
    (void)nlohmann::json::parse(checkJson.str());  // throws, and so fails, if invalid
    try {
        const drtool::Recovery recovery = drtool::RecoverRecording(strPath, strOut);
        std::ostringstream text, json;
        drtool::WriteRecovery(recovery, text);
        drtool::WriteRecoveryJson(recovery, json);
        (void)nlohmann::json::parse(json.str());
        // The new file is sound page by page and holds what the report says it kept.
        const drtool::Source out(strOut);
        sqlite3* pDB = out.Handle();
        for (size_t i = 0; i < drtool::Tables().size(); ++i) {
            const drtool::TableRows scan =
                drtool::ReadTable(out, i, [](int64_t, const std::vector<drtool::Value>&) {});
            for (const drtool::Damage& gap : scan.vecDamage) {
                if (!gap.bHole) Fail("the recovered file is damaged", gap.strWhy);
            }
            const int64_t nKept = recovery.vecTables[i].nKept;
            const int64_t nWant = i == 0 && nKept == 0 ? 1 : nKept;  // a training row built
            if (scan.nKept != nWant || Count(pDB, drtool::Tables()[i].szName) != nWant) {
                Fail("the recovered file holds other rows than the report says", text.str());
            }
        }
    } catch (const drtool::Error&) {
        // A file that is refused, with its reason: what recover does with such a file.
    }
    unlink(strPath.c_str());
    unlink(strOut.c_str());
    return 0;
}
