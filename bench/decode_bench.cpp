// drtool's decoded export beside the undecoded one, in turns within each iteration, over one
// recording of a million own-ship messages (examples/sim_messages.h) and their catalogue made
// from that header. Counters: the seconds of each, their ratio decoded / undecoded, and the
// peak memory each adds while it runs (it must not grow with the recording). Likewise the
// export to a pcap capture beside the export to CSV of the same recording.
//
//   drtool_bench [Google Benchmark flags]     (scripts/bench runs it)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

#include "catalogue/from_headers.h"
#include "sim_messages.h"
#include "test_support.h"
#include "write/pcap.h"
#include "write/rows.h"

namespace {

constexpr int64_t kMessages = 1000000;

// Counts what it is given and keeps none of it, as a pipe to a fast reader would.
class NullBuffer : public std::streambuf {
  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int overflow(int c) override { return c; }
};

void Exec(sqlite3* pDB, const std::string& strSQL) {
    char* szError = nullptr;
    if (sqlite3_exec(pDB, strSQL.c_str(), nullptr, nullptr, &szError) != SQLITE_OK) {
        const std::string strError = szError != nullptr ? szError : "?";
        sqlite3_free(szError);
        throw std::runtime_error(strError);
    }
}

// A recording as the recorder writes it: its six tables, the training row, and a million
// own-ship states, each stored with the 32 bytes behind the struct.
void MakeRecording(const std::string& strPath) {
    sqlite3* pDB = nullptr;
    sqlite3_open(strPath.c_str(), &pDB);
    Exec(pDB, "begin;");
    for (const drtool::TableFormat& table : drtool::Tables()) Exec(pDB, table.szSQL);
    Exec(pDB, std::string("insert into ") + drtool::kTrainingTable +
                  " values (1, 2, 20261222, 20261222, 36000000, 39600000, '1', '', '', '', '')");
    sqlite3_stmt* pStmt = nullptr;
    sqlite3_prepare_v2(pDB, "insert into 记录_UDP输入 values (?, ?, 20261222, ?)", -1, &pStmt,
                       nullptr);
    unsigned char byMsg[sizeof(OwnshipState) + 32] = {};
    for (int64_t i = 0; i < kMessages; ++i) {
        OwnshipState msg{};
        msg.head = {0x2001, static_cast<uint8_t>(i % 4), 0, static_cast<uint32_t>(i)};
        const double d = static_cast<double>(i) / 1000.0;
        msg.pos = {30.5 + 0.01 * std::sin(d), 114.3 + 0.01 * std::cos(d),
                   static_cast<float>(3000 + 1000 * std::sin(d / 7))};
        msg.speed = 230.5f, msg.heading = static_cast<float>(std::fmod(d * 3, 360.0));
        msg.pitch = 2.5f, msg.roll = -12.25f;
        msg.mode = MODE_CRUISE;
        msg.nFuelPct = 80;
        msg.arrEngineRpm[0] = msg.arrEngineRpm[1] = 9000;
        std::snprintf(msg.szCallsign, sizeof msg.szCallsign, "\xD0\xDB\xD3\xA5%02d",
                      static_cast<int>(i % 4));
        std::memcpy(byMsg, &msg, sizeof msg);
        sqlite3_bind_int64(pStmt, 1, 36000000 + i * 3);
        sqlite3_bind_int(pStmt, 2, 0x2001);
        sqlite3_bind_blob(pStmt, 3, byMsg, sizeof byMsg, SQLITE_TRANSIENT);
        sqlite3_step(pStmt);
        sqlite3_reset(pStmt);
    }
    sqlite3_finalize(pStmt);
    Exec(pDB, "commit;");
    sqlite3_close(pDB);
}

long StatusKb(const char* szKey) {
    std::ifstream in("/proc/self/status");
    std::string strLine;
    const std::string strKey = std::string(szKey) + ":";
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0)
            return std::atol(strLine.c_str() + strKey.size());
    }
    return 0;
}

// Seconds of one run, and the most memory above the resident size at its start while it ran.
std::pair<double, double> Measure(const std::function<void()>& fnRun) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long nStartKb = StatusKb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    fnRun();
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {dSeconds, static_cast<double>(StatusKb("VmHWM") - nStartKb) / 1024.0};
}

void DecodedExport(benchmark::State& state) {
    testsupport::TempDir dir("drtool-bench");
    const std::string strFile = dir.file("1-2-3.db");
    MakeRecording(strFile);
    drtool::HeaderOptions options;
    options.vecHeaders = {SIM_MESSAGES_HEADER};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x2001=OwnshipState")});
    const drtool::Decoding decoding(cat, {});
    const auto format = static_cast<drtool::ExportFormat>(state.range(0));
    const drtool::IsoClock clock;  // the export's default: this machine's zone
    NullBuffer null;
    std::ostream out(&null);
    double dPlain = 0, dDecoded = 0, dPlainMiB = 0, dDecodedMiB = 0;
    for (auto _ : state) {
        drtool::Recording rec(strFile);
        int64_t nPlain = 0, nDecoded = 0;
        const auto plain =
            Measure([&] { nPlain = drtool::WriteExport(rec, {}, format, out, clock); });
        const auto decoded = Measure(
            [&] { nDecoded = drtool::WriteExport(rec, {}, format, out, clock, &decoding); });
        if (nPlain != kMessages || nDecoded != kMessages) {
            state.SkipWithError("an export missed messages");
            break;
        }
        dPlain += plain.first, dDecoded += decoded.first;
        dPlainMiB = std::max(dPlainMiB, plain.second);
        dDecodedMiB = std::max(dDecodedMiB, decoded.second);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["undecoded_s"] = dPlain / n;
    state.counters["decoded_s"] = dDecoded / n;
    state.counters["decoded_ratio"] = dDecoded / dPlain;
    state.counters["undecoded_peak_MiB"] = dPlainMiB;
    state.counters["decoded_peak_MiB"] = dDecodedMiB;
    state.SetItemsProcessed(state.iterations() * 2 * kMessages);
}

BENCHMARK(DecodedExport)
    ->ArgName("format")
    ->Arg(static_cast<int>(drtool::ExportFormat::JsonLines))
    ->Arg(static_cast<int>(drtool::ExportFormat::Csv))
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The capture beside CSV, in turns: both write every message of the recording, CSV as its
// columns with the payload in hex, the capture as packets with the host's message.
void PcapExport(benchmark::State& state) {
    testsupport::TempDir dir("drtool-bench");
    const std::string strFile = dir.file("1-2-3.db");
    MakeRecording(strFile);
    const drtool::IsoClock clock;
    NullBuffer null;
    std::ostream out(&null);
    double dCsv = 0, dPcap = 0, dCsvMiB = 0, dPcapMiB = 0;
    for (auto _ : state) {
        drtool::Recording rec(strFile);
        int64_t nCsv = 0, nPcap = 0;
        const auto csv = Measure(
            [&] { nCsv = drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out, clock); });
        const auto pcap = Measure([&] { nPcap = drtool::WriteExportPcap(rec, {}, out); });
        if (nCsv != kMessages || nPcap != kMessages) {
            state.SkipWithError("an export missed messages");
            break;
        }
        dCsv += csv.first, dPcap += pcap.first;
        dCsvMiB = std::max(dCsvMiB, csv.second);
        dPcapMiB = std::max(dPcapMiB, pcap.second);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["csv_s"] = dCsv / n;
    state.counters["pcap_s"] = dPcap / n;
    state.counters["pcap_ratio"] = dPcap / dCsv;
    state.counters["csv_peak_MiB"] = dCsvMiB;
    state.counters["pcap_peak_MiB"] = dPcapMiB;
    state.SetItemsProcessed(state.iterations() * 2 * kMessages);
}

BENCHMARK(PcapExport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
