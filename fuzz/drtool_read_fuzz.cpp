// libFuzzer harness for drtool's reading of recordings: any bytes as a file, opened as drtool
// opens a recording (strictly, or with --lenient for inputs of even length), then shown by
// info as text and as JSON, exported as CSV and JSON lines and plotted, all into memory. A file
// may be refused with drtool::Error; anything else is a finding: a crash, a sanitizer report,
// JSON that does not parse, or an export that does not give the count that info gives.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "read/recording.h"
#include "write/chart.h"
#include "write/info.h"
#include "write/rows.h"

namespace {

// A private folder for the file, removed when the fuzzer ends.
struct Folder {
    std::string str;
    Folder() {
        const char* szTmp = std::getenv("TMPDIR");
        str = std::string(szTmp != nullptr ? szTmp : "/tmp") + "/drtool-fuzz-XXXXXX";
        if (mkdtemp(str.data()) == nullptr) std::abort();
    }
    ~Folder() { rmdir(str.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const Folder s_folder;
    const std::string strPath = s_folder.str + "/recording.db";
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pData), static_cast<std::streamsize>(nSize));
    }
    try {
        drtool::OpenOptions options;
        options.bLenient = nSize % 2 == 0;
        drtool::Recording rec(strPath, options);
        std::ostringstream text, json;
        drtool::WriteInfo(rec, text, 3);
        drtool::WriteInfoJson(rec, json, 3);
        const auto doc = nlohmann::json::parse(json.str());  // throws, and so fails, if invalid
        int64_t nCount = 0;
        for (const drtool::KindInfo& kind : drtool::Kinds()) nCount += rec.Count(kind.nCode);
        if (doc["messages"].get<int64_t>() != nCount) std::abort();
        std::ostringstream csv, lines, svg;
        if (drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, csv) != nCount) std::abort();
        drtool::WriteExport(rec, {}, drtool::ExportFormat::JsonLines, lines);
        drtool::WritePlot(rec, {}, svg);
    } catch (const drtool::Error&) {
        // A file that is refused, with its reason: what drtool does with a bad file.
    }
    unlink(strPath.c_str());
    return 0;
}
