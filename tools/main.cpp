// drtool: what a person reviewing a training does with its recordings.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "recording.h"

namespace {

struct FilterArgs {
    std::vector<std::string> vecKinds, vecCommands;
    std::string strFrom, strUntil;

    void AddTo(CLI::App* pApp) {
        pApp->add_option("--kinds", vecKinds,
                         "kinds to take: 1-5 or tcp-in,udp-in,tcp-out,udp-out,udp-view")
            ->delimiter(',');
        pApp->add_option("--command", vecCommands, "command numbers to take, decimal or 0x hex")
            ->delimiter(',');
        pApp->add_option("--from", strFrom,
                         "from this time: HH:MM[:SS[.mmm]] or +SECONDS after the start");
        pApp->add_option("--until", strUntil, "up to this time, included; same forms as --from");
    }
    drtool::Filter Make(const drtool::Recording& rec) const {
        drtool::Filter filter;
        filter.setKinds = drtool::ParseKinds(vecKinds);
        for (const std::string& str : vecCommands)
            filter.setCommands.insert(drtool::ParseCommand(str));
        if (!strFrom.empty()) filter.nFrom = rec.ParseTimePoint(strFrom);
        if (!strUntil.empty()) filter.nUntil = rec.ParseTimePoint(strUntil);
        return filter;
    }
};

// Standard output, or a file when one is named.
class Output {
  public:
    explicit Output(const std::string& strPath) {
        if (strPath.empty() || strPath == "-") return;
        m_file.open(strPath, std::ios::binary | std::ios::trunc);
        if (!m_file) throw drtool::Error("cannot write " + strPath);
    }
    std::ostream& Stream() { return m_file.is_open() ? m_file : std::cout; }

  private:
    std::ofstream m_file;
};

// Progress on standard error: one line kept up to date on a terminal, every tenth otherwise.
class ReplayMeter {
  public:
    explicit ReplayMeter(bool bQuiet) : m_bQuiet(bQuiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}
    void operator()(const drtool::ReplayProgress& p) {
        if (m_bQuiet || p.nTotal == 0) return;
        const auto now = std::chrono::steady_clock::now();
        const bool bLast = p.nSent == p.nTotal;
        const int nTenth = static_cast<int>(p.nSent * 10 / p.nTotal);
        if (m_bTerminal ? !bLast && now - m_last < std::chrono::milliseconds(100)
                        : !bLast && nTenth == m_nTenth) {
            return;
        }
        m_last = now;
        m_nTenth = nTenth;
        std::fprintf(stderr, "%s%lld/%lld datagrams, %s of %s recorded%s", m_bTerminal ? "\r" : "",
                     static_cast<long long>(p.nSent), static_cast<long long>(p.nTotal),
                     drtool::FormatDuration(p.nRecordedMs).c_str(),
                     drtool::FormatDuration(p.nTotalMs).c_str(), m_bTerminal && !bLast ? "" : "\n");
    }

  private:
    bool m_bQuiet, m_bTerminal;
    std::chrono::steady_clock::time_point m_last{};
    int m_nTenth = -1;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Inspects, exports, replays and plots training recordings. Files are opened "
        "read-only and never changed; a file that is being recorded can be read."};
    app.name("drtool");
    app.require_subcommand(1);

    std::string strFolder;
    CLI::App* pList = app.add_subcommand("list", "every recording in a Record_Data folder");
    pList->add_option("DIR", strFolder, "the folder")->required();

    std::string strFile;
    bool bJson = false;
    size_t nTop = 3;
    CLI::App* pInfo = app.add_subcommand("info", "the training and what each kind holds");
    pInfo->add_option("FILE", strFile, "the recording")->required();
    pInfo->add_flag("--json", bJson, "as JSON, for programs");
    pInfo->add_option("--top", nTop, "how many command numbers to show per kind")
        ->capture_default_str();

    FilterArgs exportArgs;
    std::string strFormat = "csv", strOut;
    CLI::App* pExport = app.add_subcommand("export", "the messages, in capture order");
    pExport->add_option("FILE", strFile, "the recording")->required();
    pExport->add_option("--format", strFormat, "csv or jsonl")->capture_default_str();
    pExport->add_option("-o,--output", strOut, "write to this file instead of standard output");
    exportArgs.AddTo(pExport);

    FilterArgs replayArgs;
    std::string strTo;
    double dSpeed = 1.0;
    double dMaxGap = -1.0;
    bool bQuiet = false;
    CLI::App* pReplay = app.add_subcommand(
        "replay", "send the payloads as UDP datagrams, with their recorded spacing");
    pReplay->add_option("FILE", strFile, "the recording")->required();
    pReplay->add_option("--to", strTo, "HOST:PORT to send to")->required();
    pReplay->add_option("--speed", dSpeed, "2 plays twice as fast; 0 sends without waiting")
        ->capture_default_str();
    pReplay->add_option("--max-gap", dMaxGap, "cut longer silences to this many seconds");
    pReplay->add_flag("-q,--quiet", bQuiet, "no progress");
    replayArgs.AddTo(pReplay);

    std::vector<std::string> vecPlotKinds;
    double dBucket = 0.0;
    CLI::App* pPlot = app.add_subcommand("plot", "messages per second, one line per kind, as SVG");
    pPlot->add_option("FILE", strFile, "the recording")->required();
    pPlot->add_option("-o,--output", strOut, "the SVG file")->required();
    pPlot->add_option(
        "--bucket", dBucket,
        "seconds per point (it must divide a day); default 1, wider for long trainings");
    pPlot->add_option("--kinds", vecPlotKinds, "kinds to draw")->delimiter(',');

    CLI11_PARSE(app, argc, argv);

    try {
        if (pList->parsed()) {
            const int nBad = drtool::WriteList(strFolder, std::cout);
            if (nBad > 0) {
                std::cerr << "drtool: " << nBad << (nBad == 1 ? " file" : " files") << " in "
                          << strFolder << " cannot be read\n";
                return 1;
            }
            return 0;
        }
        drtool::Recording rec(strFile);
        if (pInfo->parsed()) {
            if (bJson) {
                drtool::WriteInfoJson(rec, std::cout, nTop);
            } else {
                drtool::WriteInfo(rec, std::cout, nTop);
            }
        } else if (pExport->parsed()) {
            const drtool::Filter filter = exportArgs.Make(rec);
            const drtool::ExportFormat format = drtool::ParseExportFormat(strFormat);
            Output out(strOut);
            const int64_t nWritten = drtool::WriteExport(rec, filter, format, out.Stream());
            if (!strOut.empty() && strOut != "-") {
                std::cerr << nWritten << " messages written to " << strOut << "\n";
            }
        } else if (pReplay->parsed()) {
            drtool::ReplayOptions options;
            options.filter = replayArgs.Make(rec);
            options.dSpeed = dSpeed;
            if (dMaxGap >= 0) options.dMaxGapS = dMaxGap;
            drtool::UdpSink sink(strTo);
            drtool::SteadyPacer pacer;
            ReplayMeter meter(bQuiet);
            const int64_t nSent = drtool::Replay(rec, options, sink, pacer, std::ref(meter));
            if (!bQuiet) std::cerr << nSent << " datagrams sent to " << strTo << "\n";
        } else if (pPlot->parsed()) {
            drtool::PlotOptions options;
            if (dBucket < 0 || !std::isfinite(dBucket))
                throw drtool::Error("--bucket must be more than 0");
            options.nBucketMs = std::llround(dBucket * 1000.0);
            if (dBucket > 0 && options.nBucketMs == 0)
                throw drtool::Error("--bucket must be at least 0.001");
            options.setKinds = drtool::ParseKinds(vecPlotKinds);
            Output out(strOut);
            drtool::WritePlot(rec, options, out.Stream());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "drtool: " << e.what() << "\n";
        return 1;
    }
}
