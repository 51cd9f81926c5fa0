#include "verbs/delivery.h"

#include "read/hosts.h"
#include "write/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace drtool {

std::pair<int, int> ParsePair(const std::string& strText) {
    const size_t nColon = strText.find(':');
    if (nColon == std::string::npos) {
        throw UsageError("bad pair '" + strText + "': OUTPUT:INPUT, e.g. udp-out:udp-in or 4:2");
    }
    return {KindFromText(strText.substr(0, nColon)), KindFromText(strText.substr(nColon + 1))};
}

namespace {

using json = nlohmann::ordered_json;

std::string Ms(std::optional<double> d) {
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", *d);
    return sz;
}

json Number(std::optional<double> d) {
    return d ? json(*d) : json(nullptr);
}

json Summary(const DeliveryReport& report, const DeliveryDirection& dir,
             const DeliveryCounts& counts) {
    const Latencies lat = LatenciesOf(report, dir, counts);
    return json{
        {"sent", counts.nSent},
        {"delivered", counts.nDelivered},
        {"lost", counts.nLost},
        {"duplicated", counts.nDuplicated},
        {"reordered", counts.nReordered},
        {"latency_ms",
         {{"p50", Number(lat.dP50)}, {"p95", Number(lat.dP95)}, {"max", Number(lat.dMax)}}}};
}

// Commands worth a line: those the sender sent or that came twice.
bool Shown(const DeliveryCounts& counts) {
    return counts.nSent > 0 || counts.nDuplicated > 0;
}

}  // namespace

void WriteDeliveryJson(const DeliveryReport& report, std::ostream& out) {
    json doc;
    doc["offset_ms"] = {{"value", Number(report.dOffsetMs)},
                        {"uncertainty", Number(report.dUncertaintyMs)}};
    json dirs = json::array();
    for (const DeliveryDirection& dir : report.vecDirections) {
        json commands = json::array();
        for (const auto& [nCommand, counts] : dir.mapCommands) {
            if (!Shown(counts)) continue;
            json line = {{"command", FormatCommand(nCommand)}};
            line.update(Summary(report, dir, counts));
            commands.push_back(std::move(line));
        }
        dirs.push_back({{"from", dir.strFrom},
                        {"to", dir.strTo},
                        {"pair", PairName(dir.nOutKind, dir.nInKind)},
                        {"total", Summary(report, dir, dir.total)},
                        {"commands", std::move(commands)}});
    }
    doc["directions"] = std::move(dirs);
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    CheckStream(out);
}

void WriteDeliveryTable(const DeliveryReport& report, std::ostream& out) {
    const std::string& strA = report.strA;
    const std::string& strB = report.strB;
    if (report.bOffsetGiven) {
        out << "clock offset: " << strB << " less " << strA << " = " << Ms(report.dOffsetMs)
            << " ms, set by hand\n";
    } else if (report.dOffsetMs) {
        out << "clock offset: " << strB << " less " << strA << " = " << Ms(report.dOffsetMs)
            << " ms, within +-" << Ms(report.dUncertaintyMs)
            << " ms (estimated from the least delays both ways)\n";
    } else {
        out << "clock offset: unknown; latencies are raw delays (" << strB << "'s stamps less "
            << strA << "'s, or back)\n";
    }
    out << "latencies in ms: the recorders stamp to the millisecond\n";
    char sz[160];
    for (const DeliveryDirection& dir : report.vecDirections) {
        out << "\n"
            << dir.strFrom << " -> " << dir.strTo << "  (" << Kind(dir.nOutKind).szName << " -> "
            << Kind(dir.nInKind).szName << ")\n";
        if (dir.total.nSent == 0 && dir.total.nUnknown == 0 && dir.total.nDuplicated == 0) {
            out << "  no messages either side\n";
            continue;
        }
        std::snprintf(sz, sizeof sz, "  %-8s %9s %9s %8s %10s %9s %9s %9s %9s\n", "command", "sent",
                      "delivered", "lost", "duplicated", "reordered", "p50 ms", "p95 ms", "max ms");
        out << sz;
        auto line = [&](const std::string& strName, const DeliveryCounts& counts) {
            const Latencies lat = LatenciesOf(report, dir, counts);
            std::snprintf(sz, sizeof sz, "  %-8s %9lld %9lld %8lld %10lld %9lld %9s %9s %9s\n",
                          strName.c_str(), static_cast<long long>(counts.nSent),
                          static_cast<long long>(counts.nDelivered),
                          static_cast<long long>(counts.nLost),
                          static_cast<long long>(counts.nDuplicated),
                          static_cast<long long>(counts.nReordered), Ms(lat.dP50).c_str(),
                          Ms(lat.dP95).c_str(), Ms(lat.dMax).c_str());
            out << sz;
        };
        for (const auto& [nCommand, counts] : dir.mapCommands) {
            if (Shown(counts)) line(FormatCommand(nCommand), counts);
        }
        line("total", dir.total);
        if (dir.total.nUnknown > 0) {
            out << "  " << dir.total.nUnknown << " received by " << dir.strTo << " that "
                << dir.strFrom << " did not send within the window (from other hosts?)\n";
        }
    }
    CheckStream(out);
}

void WriteDeliveryPlot(const DeliveryReport& report, int64_t nStartA, std::ostream& out) {
    // Every second on A's clock, from A's start: B's stamps less the offset.
    struct Line {
        const DeliveryDirection* pDir;
        std::vector<std::pair<double, double>> vecLatency, vecLost;  // (second, value)
    };
    std::vector<Line> vecLines;
    double dMinS = 0, dMaxS = 1, dMaxLatency = 1, dMaxLost = 1;
    for (const DeliveryDirection& dir : report.vecDirections) {
        if (dir.mapSeconds.empty()) continue;
        Line line{&dir, {}, {}};
        // The sender's start on A's clock.
        const double dStart = static_cast<double>(dir.nSenderStart - nStartA) -
                              (dir.nSign > 0 ? 0.0 : report.dOffsetMs.value_or(0.0));
        for (const auto& [nSecond, second] : dir.mapSeconds) {
            const double dS = static_cast<double>(nSecond) + dStart / 1000.0;
            dMinS = std::min(dMinS, dS);
            dMaxS = std::max(dMaxS, dS + 1);
            if (second.nDelivered > 0) {
                const double dMean =
                    report.Latency(dir, 0) +
                    static_cast<double>(second.nDelaySum) / static_cast<double>(second.nDelivered);
                line.vecLatency.emplace_back(dS, dMean);
                dMaxLatency = std::max(dMaxLatency, dMean);
            }
            line.vecLost.emplace_back(dS, static_cast<double>(second.nLost));
            dMaxLost = std::max(dMaxLost, static_cast<double>(second.nLost));
        }
        vecLines.push_back(std::move(line));
    }
    const double dWidth = 960, dLeft = 80, dRight = 200, dPanelH = 220, dGap = 70, dTop = 50;
    const double dPlotW = dWidth - dLeft - dRight;
    const double dHeight = dTop + 2 * dPanelH + dGap + 50;
    auto x = [&](double dS) { return dLeft + dPlotW * (dS - dMinS) / (dMaxS - dMinS); };
    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft,
             "Delivery between " + report.strA + " and " + report.strB +
                 (report.dOffsetMs ? ", clock offset " + Ms(report.dOffsetMs) + " ms"
                                   : ", clock offset unknown: raw delays"));
    // Two panels: mean latency of each second, and the messages of each second that were lost.
    const struct {
        const char* szTitle;
        double dTop, dMax;
        bool bLatency;
    } panels[] = {
        {"latency, ms (stamps are whole ms): mean of each second", dTop, dMaxLatency, true},
        {"lost messages per second (by the time they were sent)", dTop + dPanelH + dGap, dMaxLost,
         false}};
    for (const auto& panel : panels) {
        auto y = [&](double d) { return panel.dTop + dPanelH * (1.0 - d / (panel.dMax * 1.1)); };
        svg << "<g class=\"" << (panel.bLatency ? "latency" : "losses") << "\">\n"
            << "<text x=\"" << dLeft << "\" y=\"" << panel.dTop - 8 << "\" fill=\"#333\">"
            << panel.szTitle << "</text>\n"
            << "<rect x=\"" << dLeft << "\" y=\"" << panel.dTop << "\" width=\"" << dPlotW
            << "\" height=\"" << dPanelH << "\" fill=\"none\" stroke=\"#ccc\"/>\n"
            << "<text x=\"" << dLeft - 8 << "\" y=\"" << Ms(y(0) + 4) << "\" text-anchor=\"end\">0"
            << "</text>\n<text x=\"" << dLeft - 8 << "\" y=\"" << Ms(y(panel.dMax) + 4)
            << "\" text-anchor=\"end\">" << Ms(panel.dMax) << "</text>\n"
            << "<text x=\"" << dLeft << "\" y=\"" << panel.dTop + dPanelH + 16 << "\">" << Ms(dMinS)
            << " s</text>\n<text x=\"" << dLeft + dPlotW << "\" y=\"" << panel.dTop + dPanelH + 16
            << "\" text-anchor=\"end\">" << Ms(dMaxS) << " s after " << XmlEscape(report.strA)
            << "'s start</text>\n";
        for (size_t i = 0; i < vecLines.size(); ++i) {
            const auto& vec = panel.bLatency ? vecLines[i].vecLatency : vecLines[i].vecLost;
            svg << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << SeriesColour(i)
                << "\" points=\"";
            for (size_t n = 0; n < vec.size(); ++n) {
                svg << (n == 0 ? "" : " ") << Ms(x(vec[n].first)) << "," << Ms(y(vec[n].second));
            }
            svg << "\"/>\n";
        }
        svg << "</g>\n";
    }
    for (size_t i = 0; i < vecLines.size(); ++i) {
        const DeliveryDirection& dir = *vecLines[i].pDir;
        const double dY = dTop + 10 + 22.0 * static_cast<double>(i);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dY << "\" stroke=\"" << SeriesColour(i)
            << "\" stroke-width=\"3\"/>\n<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dY + 4
            << "\">"
            << XmlEscape(dir.strFrom + " -> " + dir.strTo + " " +
                         PairName(dir.nOutKind, dir.nInKind))
            << "</text>\n";
    }
    if (vecLines.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPanelH
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

void AddDeliveryVerb(Program& program) {
    struct Args {
        std::string strA, strB, strOut, strPlot;
        std::vector<std::string> vecPairs, vecCommands;
        double dWindow = 2.0;
        std::optional<double> dOffset;
        bool bJson = false, bForce = false;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd =
        program.Add("delivery",
                    "messages between two hosts: sent, delivered, lost, duplicated, reordered, "
                    "latency");
    cmd.Option("A", pArgs->strA, "NAME=FILE of one host (or FILE)").Required();
    cmd.Option("B", pArgs->strB, "NAME=FILE of the other host (or FILE)").Required();
    cmd.Option("--pair", pArgs->vecPairs,
               "OUTPUT:INPUT kinds to pair, e.g. udp-view:udp-view; default "
               "tcp-out:tcp-in and udp-out:udp-in")
        .Comma()
        .Pairs(Command::Setting::KindNames());
    cmd.Option("--window", pArgs->dWindow, "seconds within which a message counts as delivered")
        .ShowDefault();
    cmd.Option("--offset", pArgs->dOffset, "B's clock less A's in ms, instead of the estimate");
    cmd.Option("--command", pArgs->vecCommands, "command numbers to take, decimal or 0x hex")
        .Comma();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Flag("--force", pArgs->bForce, "pair files of different trainings");
    cmd.Option("--plot", pArgs->strPlot,
               "also draw latency over time and losses per second into this SVG file");
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples(
        {"drtool delivery XD/Record_Data/101-3-220130455.db "
         "DD/Record_Data/101-3-220130456.db",
         "drtool delivery XD=a.db VIEW=b.db --pair udp-out:udp-view --json",
         "drtool delivery A=a.db B=b.db --offset 250 --plot delivery.svg"});
    cmd.Runs([pArgs] {
        const HostFile fileA = ParseHostFile(pArgs->strA);
        const HostFile fileB = ParseHostFile(pArgs->strB);
        std::vector<HostRecording> vecHosts = OpenHosts({fileA, fileB});
        if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
            if (!pArgs->bForce) throw Error(strWhy + " (--force pairs them anyway)");
            std::cerr << "drtool: warning: " << strWhy << "\n";
        }
        DeliveryOptions options;
        for (const std::string& str : pArgs->vecPairs) {
            options.vecPairs.push_back(ParsePair(str));
        }
        // Bounds far beyond any network, so that no sum of them with a stamp can overflow: a
        // window of 1e16 s once matched nothing and reported every message lost.
        if (!(pArgs->dWindow > 0) || !(pArgs->dWindow <= kMaxWindowS)) {
            throw UsageError("--window must be more than 0 and at most " +
                             std::to_string(kMaxWindowS) + " seconds (a day)");
        }
        options.nWindowMs = std::max<int64_t>(1, std::llround(pArgs->dWindow * 1000.0));
        if (pArgs->dOffset && !(std::fabs(*pArgs->dOffset) <= kMaxOffsetMs)) {
            throw UsageError("--offset must be a number of ms from -" +
                             std::to_string(kMaxOffsetMs) + " to " + std::to_string(kMaxOffsetMs) +
                             " (ten years)");
        }
        options.dOffsetMs = pArgs->dOffset;
        options.setCommands = ParseCommands(pArgs->vecCommands);
        const DeliveryReport report =
            AnalyseDelivery(*vecHosts[0].pRec, vecHosts[0].strHost, *vecHosts[1].pRec,
                            vecHosts[1].strHost, options, !pArgs->strPlot.empty());
        for (const std::string& str : report.vecWarnings) {
            std::cerr << "drtool: warning: " << str << "\n";
        }
        Output out(pArgs->strOut);
        if (pArgs->bJson) {
            WriteDeliveryJson(report, out.Stream());
        } else {
            WriteDeliveryTable(report, out.Stream());
        }
        if (!pArgs->strPlot.empty()) {
            Output plot(pArgs->strPlot);
            WriteDeliveryPlot(report, vecHosts[0].pRec->Training().Start(), plot.Stream());
        }
        return 0;
    });
}

}  // namespace drtool
