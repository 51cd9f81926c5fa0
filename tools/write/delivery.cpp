/*
 * Writes a finished delivery report either as JSON for programs or as a fixed-width table for
 * people. Both writers walk the directions in the report's order, leave out the commands that
 * Shown rejects and give each direction's total beside its commands. Latencies are not stored in
 * the counts: LatenciesOf works them out from the report at the moment of writing. One that is
 * missing becomes null in the JSON and "-" in the table.
 */
#include "write/delivery.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "read/format.h"

namespace drtool {

namespace {

using json = nlohmann::ordered_json;

std::string Ms(std::optional<double> d) {
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", *d);
    return sz;
}

// Both branches are spelled as json so that the conditional has one type. The key stays in the
// document when there is no value.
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
        {"unmatched", counts.nUnmatched},
        {"duplicated", counts.nDuplicated},
        {"reordered", counts.nReordered},
        {"latency_ms",
         {{"p50", Number(lat.dP50)}, {"p95", Number(lat.dP95)}, {"max", Number(lat.dMax)}}}};
}

// Commands worth a line: those the sender sent or that came twice.
bool Shown(const DeliveryCounts& counts) {
    // A command with only unknown messages has zero in both counts and so gets no line.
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
            // The summary's keys are merged in after the command, so each entry is one flat object
            // that begins with its command.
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
    // By default dump throws on a string that is not valid UTF-8; with replace it writes U+FFFD
    // for the bad bytes and the document still comes out.
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    CheckStream(out);
}

void WriteDeliveryTable(const DeliveryReport& report, std::ostream& out) {
    const std::string strA = TerminalText(report.strA);
    const std::string strB = TerminalText(report.strB);
    // Asked first: an offset set by hand has a value too, and the next branch would present it as
    // an estimate.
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
    // A line whose values all fit their columns takes 101 bytes with its newline; the rest is room
    // for wider values.
    char sz[160];
    for (const DeliveryDirection& dir : report.vecDirections) {
        out << "\n"
            << TerminalText(dir.strFrom) << " -> " << TerminalText(dir.strTo) << "  ("
            << Kind(dir.nOutKind).szName << " -> " << Kind(dir.nInKind).szName << ")\n";
        // Unknown and duplicated messages count here as well, so a direction in which nothing was
        // sent still gets its table and the note below it.
        if (dir.total.nSent == 0 && dir.total.nUnknown == 0 && dir.total.nDuplicated == 0) {
            out << "  no messages either side\n";
            continue;
        }
        // These widths must stay equal to those of the row format below, or the headings leave
        // their columns.
        std::snprintf(sz, sizeof sz, "  %-8s %9s %9s %8s %9s %10s %9s %9s %9s %9s\n", "command",
                      "sent", "delivered", "lost", "unmatched", "duplicated", "reordered", "p50 ms",
                      "p95 ms", "max ms");
        out << sz;
        auto line = [&](const std::string& strName, const DeliveryCounts& counts) {
            const Latencies lat = LatenciesOf(report, dir, counts);
            // The strings Ms returns are temporaries that live until this call ends, so their
            // c_str() may be passed here but not kept.
            std::snprintf(
                sz, sizeof sz, "  %-8s %9lld %9lld %8lld %9lld %10lld %9lld %9s %9s %9s\n",
                strName.c_str(), static_cast<long long>(counts.nSent),
                static_cast<long long>(counts.nDelivered), static_cast<long long>(counts.nLost),
                static_cast<long long>(counts.nUnmatched),
                static_cast<long long>(counts.nDuplicated),
                static_cast<long long>(counts.nReordered), Ms(lat.dP50).c_str(),
                Ms(lat.dP95).c_str(), Ms(lat.dMax).c_str());
            out << sz;
        };
        for (const auto& [nCommand, counts] : dir.mapCommands) {
            if (Shown(counts)) line(FormatCommand(nCommand), counts);
        }
        line("total", dir.total);
        // Unknown messages have no column, so they are told in a sentence when there are some.
        if (dir.total.nUnknown > 0) {
            out << "  " << dir.total.nUnknown << " received by " << dir.strTo << " that "
                << dir.strFrom << " did not send within the window (from other hosts?)\n";
        }
    }
    CheckStream(out);
}

}  // namespace drtool
