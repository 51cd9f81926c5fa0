// drtool's read verbs on a big recording, each beside a plain SQLite baseline in the same
// repetition, the page cache warm (every side reads the file once before it is timed):
//   export CSV and JSON Lines   (the open's quick_check beside, as into a file) beside a C
//                               reader: five prepared selects in rowid order, merged
//                               by time, each row written as the same CSV line (the payload in
//                               hex, the ISO time with one offset worked out once) into a
//                               buffer written to /dev/null as it fills;
//   info                        beside the same counts, sums and first and last rows in SQL;
//   check                       beside SQLite's integrity check alone, in wall and processor time.
// Both outputs go to /dev/null, so that the write calls are in both figures.
//
//   drtool_bench --benchmark_filter=Read [Google Benchmark flags]
//   DRTOOL_BENCH_MESSAGES=4000000 for a recording of about 1.2 GB (default 1000000, 300 MB)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "big_recording.h"
#include "read/check.h"
#include "read/recording.h"
#include "test_support.h"
#include "write/info.h"
#include "write/rows.h"
#include "written_fixture.h"

namespace {

using benchsupport::BigFile;
using benchsupport::TheFile;
using Clock = std::chrono::steady_clock;

size_t s_nTurn = 0;  // which side of a benchmark runs first in this repetition

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The C reader: what a program written straight against SQLite does for the same CSV.
class CReader {
  public:
    explicit CReader(const std::string& strPath) {
        if (sqlite3_open_v2(strPath.c_str(), &m_pDB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + strPath);
        }
        for (size_t k = 0; k < 5; ++k) {
            const std::string strSQL =
                std::string("select rowid, 存储时间, 命令号, 记录日期, 结构体数据 from ") +
                drtool::Kinds()[k].szTable + " order by rowid";
            sqlite3_prepare_v2(m_pDB, strSQL.c_str(), -1, &m_arrStmt[k], nullptr);
        }
    }
    ~CReader() {
        for (sqlite3_stmt* p : m_arrStmt) sqlite3_finalize(p);
        sqlite3_close(m_pDB);
    }
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    int64_t ExportCsv(std::FILE* pOut) {
        static const char kHex[] = "0123456789abcdef";
        std::fputs("date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time\n",
                   pOut);
        std::array<bool, 5> arrLive{};
        // Each head's point in time, worked out once as its row is stepped to: dates YYYYMMDD
        // order like days, so date and time as one number.
        std::array<int64_t, 5> arrAt{};
        const auto step = [&](size_t k) {
            sqlite3_stmt* p = m_arrStmt[k];
            arrLive[k] = sqlite3_step(p) == SQLITE_ROW;
            if (arrLive[k])
                arrAt[k] = sqlite3_column_int64(p, 3) * 100000000 + sqlite3_column_int64(p, 1);
        };
        for (size_t k = 0; k < 5; ++k) step(k);
        // One zone offset for the whole file, as a simple reader would take it.
        const time_t tNow = std::time(nullptr);
        tm local{};
        localtime_r(&tNow, &local);
        const long nOffset = local.tm_gmtoff;
        char szZone[40];
        std::snprintf(szZone, sizeof szZone, "%c%02ld:%02ld", nOffset < 0 ? '-' : '+',
                      std::labs(nOffset) / 3600, std::labs(nOffset) / 60 % 60);
        int64_t nRows = 0;
        // Lines go straight into one block, written out when the next line might not fit:
        // nothing is cleared before it is written, and one write call carries many rows.
        constexpr size_t kBlock = 1 << 20, kLongestLine = 200 + 2 * 1024;
        std::vector<char> vecBlock(kBlock);
        char* const pBlock = vecBlock.data();
        char* q = pBlock;
        const auto fixed = [&q](long long n, int nWidth) {
            for (int i = nWidth - 1; i >= 0; --i, n /= 10) q[i] = static_cast<char>('0' + n % 10);
            q += nWidth;
        };
        const auto number = [&q](long long n) {
            if (n < 0) *q++ = '-';
            char sz[24];
            int i = 0;
            unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                                         : static_cast<unsigned long long>(n);
            do sz[i++] = static_cast<char>('0' + u % 10);
            while ((u /= 10) != 0);
            while (i > 0) *q++ = sz[--i];
        };
        const auto text = [&q](const char* sz) {
            while (*sz != '\0') *q++ = *sz++;
        };
        for (;;) {
            int nBest = -1;
            int64_t nBestAt = 0;
            for (int k = 0; k < 5; ++k) {
                if (!arrLive[static_cast<size_t>(k)]) continue;
                const int64_t nAt = arrAt[static_cast<size_t>(k)];
                if (nBest < 0 || nAt < nBestAt) nBest = k, nBestAt = nAt;
            }
            if (nBest < 0) break;
            sqlite3_stmt* p = m_arrStmt[static_cast<size_t>(nBest)];
            const long long nTime = sqlite3_column_int64(p, 1), nDate = sqlite3_column_int64(p, 3);
            const long long nCommand = sqlite3_column_int64(p, 2);
            const auto* pBytes = static_cast<const unsigned char*>(sqlite3_column_blob(p, 4));
            const int nBytes = sqlite3_column_bytes(p, 4);
            const int nLength = nBytes >= 1024 ? nBytes : nBytes > 32 ? nBytes - 32 : 0;
            if (static_cast<size_t>(pBlock + kBlock - q) < kLongestLine + 2 * nBytes) {
                std::fwrite(pBlock, 1, static_cast<size_t>(q - pBlock), pOut);
                q = pBlock;
            }
            const auto clock = [&] {
                fixed(nTime / 3600000, 2), *q++ = ':', fixed(nTime / 60000 % 60, 2), *q++ = ':';
                fixed(nTime / 1000 % 60, 2), *q++ = '.', fixed(nTime % 1000, 3);
            };
            number(nDate), *q++ = ',', clock(), *q++ = ',', number(nTime), *q++ = ',';
            number(nBest + 1), *q++ = ',', text(drtool::Kinds()[static_cast<size_t>(nBest)].szName);
            *q++ = ',', number(nCommand), *q++ = ',', number(nLength), *q++ = ',';
            for (int i = 0; i < nBytes; ++i) {
                *q++ = kHex[pBytes[i] >> 4];
                *q++ = kHex[pBytes[i] & 0xF];
            }
            const unsigned nHex = static_cast<unsigned>(nCommand) & 0xFFFFu;
            text(",0x");
            for (int nShift = 12; nShift >= 0; nShift -= 4)
                *q++ = "0123456789ABCDEF"[nHex >> nShift & 15];
            *q++ = ',', fixed(nDate / 10000, 4), *q++ = '-', fixed(nDate / 100 % 100, 2),
            *q++ = '-';
            fixed(nDate % 100, 2), *q++ = 'T', clock(), text(szZone), *q++ = '\n';
            ++nRows;
            step(static_cast<size_t>(nBest));
        }
        std::fwrite(pBlock, 1, static_cast<size_t>(q - pBlock), pOut);
        for (sqlite3_stmt* p : m_arrStmt) sqlite3_reset(p);
        return nRows;
    }

    // info's figures in the least SQL that gives them: the training row, then per table the
    // first and last row, and the five most frequent commands with the count and the bytes.
    int64_t Info() {
        int64_t nSum = 0;
        auto run = [&](const std::string& strSQL) {
            sqlite3_stmt* p = nullptr;
            sqlite3_prepare_v2(m_pDB, strSQL.c_str(), -1, &p, nullptr);
            while (sqlite3_step(p) == SQLITE_ROW) nSum += sqlite3_column_int64(p, 0);
            sqlite3_finalize(p);
        };
        run(std::string("select * from ") + drtool::kTrainingTable + " limit 1");
        for (const drtool::KindInfo& kind : drtool::Kinds()) {
            const std::string strTable = kind.szTable;
            run("select rowid, 存储时间, 命令号, 记录日期 from " + strTable +
                " order by rowid limit 1");
            run("select rowid, 存储时间, 命令号, 记录日期 from " + strTable +
                " order by rowid desc limit 1");
            // The count and the bytes summed over the command groups: one pass over the table.
            run("select c, n, sum(n) over (), sum(b) over () from (select 命令号 as c, count(*) "
                "as n, sum(length(结构体数据)) as b from " +
                strTable + " group by 1) order by n desc, 1 limit 5");
        }
        return nSum;
    }

  private:
    sqlite3* m_pDB = nullptr;
    std::array<sqlite3_stmt*, 5> m_arrStmt{};
};

// Export as CSV and as JSON Lines, each beside the C reader, in turns.
void BM_ReadExport(benchmark::State& state) {
    const BigFile& file = TheFile();
    std::FILE* pNull = std::fopen("/dev/null", "w");
    std::ofstream null("/dev/null");
    const drtool::IsoClock clock;
    {
        // The C reader writes the very file drtool writes: checked once, which also warms the
        // page cache for every side alike.
        const std::string strC = file.dir.file("c.csv"), strDrtool = file.dir.file("drtool.csv");
        std::FILE* pC = std::fopen(strC.c_str(), "w");
        CReader(file.strPath).ExportCsv(pC);
        std::fclose(pC);
        {
            std::ofstream out(strDrtool);
            drtool::Recording rec(file.strPath);
            drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out, clock);
        }
        std::ifstream c(strC, std::ios::binary), ours(strDrtool, std::ios::binary);
        const bool bSame = std::equal(std::istreambuf_iterator<char>(c), {},
                                      std::istreambuf_iterator<char>(ours), {});
        std::remove(strC.c_str()), std::remove(strDrtool.c_str());
        if (!bSame) {
            state.SkipWithError("the C reader does not write drtool's CSV");
            return;
        }
    }
    // As export into a file opens it: the open's quick_check on a thread of its own, waited
    // for before the output would be put in place.
    drtool::OpenOptions beside;
    beside.bCheckBeside = true;
    double dC = 0, dCsv = 0, dJson = 0;
    int64_t nC = 0, nCsv = 0, nJson = 0;
    const std::array<std::function<void()>, 3> arrSides = {
        [&] {
            const auto t0 = Clock::now();
            CReader reader(file.strPath);
            nC = reader.ExportCsv(pNull);
            std::fflush(pNull);
            dC += Since(t0);
        },
        [&] {
            const auto t0 = Clock::now();
            drtool::Recording rec(file.strPath, beside);
            nCsv = drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, null, clock);
            rec.AwaitCheck();
            dCsv += Since(t0);
        },
        [&] {
            const auto t0 = Clock::now();
            drtool::Recording rec(file.strPath, beside);
            nJson = drtool::WriteExport(rec, {}, drtool::ExportFormat::JsonLines, null, clock);
            rec.AwaitCheck();
            dJson += Since(t0);
        }};
    for (auto _ : state) {
        // Each repetition starts with another side, so that none always runs first.
        for (size_t i = 0; i < arrSides.size(); ++i) arrSides[(s_nTurn + i) % arrSides.size()]();
        ++s_nTurn;
        if (nC != file.nMessages || nCsv != file.nMessages || nJson != file.nMessages) {
            state.SkipWithError("an export missed messages");
            break;
        }
    }
    std::fclose(pNull);
    const auto n = static_cast<double>(state.iterations());
    state.counters["c_reader_s"] = dC / n;
    state.counters["csv_s"] = dCsv / n;
    state.counters["jsonl_s"] = dJson / n;
    state.counters["csv_ratio"] = dCsv / dC;
    state.counters["jsonl_ratio"] = dJson / dC;
    state.counters["messages"] = static_cast<double>(file.nMessages);
}
BENCHMARK(BM_ReadExport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime()->Repetitions(5);

// info (its JSON form, which holds every figure of the text form) beside the SQL.
void BM_ReadInfo(benchmark::State& state) {
    const BigFile& file = TheFile();
    std::ofstream null("/dev/null");
    {
        CReader warm(file.strPath);
        benchmark::DoNotOptimize(warm.Info());
    }
    double dSql = 0, dInfo = 0;
    for (auto _ : state) {
        const auto sql = [&] {
            const auto t0 = Clock::now();
            CReader reader(file.strPath);
            benchmark::DoNotOptimize(reader.Info());
            dSql += Since(t0);
        };
        const auto info = [&] {
            const auto t0 = Clock::now();
            drtool::Recording rec(file.strPath);
            drtool::WriteInfoJson(rec, null, 5);
            dInfo += Since(t0);
        };
        if (s_nTurn++ % 2 == 0) {
            sql(), info();
        } else {
            info(), sql();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["sql_s"] = dSql / n;
    state.counters["info_s"] = dInfo / n;
    state.counters["info_ratio"] = dInfo / dSql;
}
BENCHMARK(BM_ReadInfo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime()->Repetitions(5);

// The processor time of this process, every thread's, in seconds.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// check beside SQLite's own integrity check of the same file, in wall time and in processor
// time (check's threads included).
void BM_ReadCheck(benchmark::State& state) {
    const BigFile& file = TheFile();
    double dPragma = 0, dCheck = 0, dPragmaCpu = 0, dCheckCpu = 0;
    for (auto _ : state) {
        const auto pragma = [&] {
            const double dCpu0 = ProcessCpuSeconds();
            const auto t0 = Clock::now();
            sqlite3* pDB = nullptr;
            sqlite3_open_v2(file.strPath.c_str(), &pDB, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* p = nullptr;
            sqlite3_prepare_v2(pDB, "pragma integrity_check", -1, &p, nullptr);
            while (sqlite3_step(p) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_text(p, 0));
            sqlite3_finalize(p);
            sqlite3_close(pDB);
            dPragma += Since(t0);
            dPragmaCpu += ProcessCpuSeconds() - dCpu0;
        };
        const auto check = [&] {
            const double dCpu0 = ProcessCpuSeconds();
            const auto t0 = Clock::now();
            if (!drtool::CheckRecording(file.strPath).Sound()) state.SkipWithError("not sound");
            dCheck += Since(t0);
            dCheckCpu += ProcessCpuSeconds() - dCpu0;
        };
        if (s_nTurn++ % 2 == 0) {
            pragma(), check();
        } else {
            check(), pragma();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["integrity_check_s"] = dPragma / n;
    state.counters["check_s"] = dCheck / n;
    state.counters["check_ratio"] = dCheck / dPragma;
    state.counters["integrity_check_cpu_s"] = dPragmaCpu / n;
    state.counters["check_cpu_s"] = dCheckCpu / n;
    state.counters["check_cpu_ratio"] = dCheckCpu / dPragmaCpu;
}
BENCHMARK(BM_ReadCheck)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime()->Repetitions(5);

}  // namespace
