/*
 * Writes one HTML page about the recordings of one or more hosts. WriteReport first finds the time
 * span that covers all hosts and lays one grid over it, so that the charts share a time axis; it
 * then calls the section functions in page order, each writing its part to the same stream. Text
 * from recordings, options and the catalogue is cleaned or escaped by the section that writes it,
 * not by the small cell helpers. FieldSection and FindingsSection gather output in a string first,
 * because what precedes it on the page depends on what the loop finds.
 */
#include "write/report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <tuple>

#include "read/check.h"
#include "read/delivery.h"
#include "read/review.h"
#include "write/chart.h"
#include "write/html.h"
#include "write/svg.h"

namespace drtool {

namespace {

// Text and attributes go out exactly as given, so the caller escapes them first. Attributes must
// begin with a space, as they follow the tag's name directly.
std::string Cell(const std::string& strText, const std::string& strAttributes = "") {
    return "<td" + strAttributes + ">" + strText + "</td>";
}
// The class comes first and the caller's attributes are appended to it, so they too need their
// leading space and must not hold a second class.
std::string Number(int64_t n, const std::string& strAttributes = "") {
    return Cell(std::to_string(n), " class=\"n\"" + strAttributes);
}
// The names are not escaped: the callers here pass fixed words.
std::string Head(const std::vector<std::string>& vecNames) {
    std::string str = "<tr>";
    for (const std::string& strName : vecNames) str += "<th>" + strName + "</th>";
    return str + "</tr>\n";
}
// A point of LocalMs as the page tells it: "2026-12-22 14:30:00.123".
std::string Point(int64_t nLocalMs) {
    return XmlEscape(FormatPoint(nLocalMs));
}

void TrainingSection(std::vector<HostRecording>& vecHosts, std::ostream& out) {
    out << "<section id=\"training\">\n<h2>The training</h2>\n<table>\n"
        << Head({"host", "file", "training", "course", "start", "end", "duration", "systems"});
    for (HostRecording& host : vecHosts) {
        Recording& rec = *host.pRec;
        const TrainingRow& row = rec.Training();
        const WriterState state = ReadWriterState(rec);
        std::string strSystems;
        // Systems() and arrSystemIDs run in parallel, so index i is the same system in both.
        // Systems without an ID are passed over, and a separator is put only before the second and
        // later ones.
        for (size_t i = 0; i < Systems().size(); ++i) {
            if (row.arrSystemIDs[i].empty()) continue;
            strSystems += std::string(strSystems.empty() ? "" : "; ") + Systems()[i].szName + " " +
                          PageText(row.arrSystemIDs[i]);
        }
        // Each row must have the eight cells of the header. A recording with no end yet therefore
        // fills both the end and the duration cell with a stand-by text, and its stored end is not
        // read.
        out << "<tr data-host=\"" << PageText(host.strHost) << "\">" << Cell(PageText(host.strHost))
            << Cell(PageText(rec.Path(), 400)) << Number(row.nTrainNo, " data-what=\"training\"")
            << Number(row.nCourseNo, " data-what=\"course\"")
            << Cell(XmlEscape(DateTime(row.nStartDate, row.nStartMs)))
            << (state.bNoEnd ? Cell("none stored yet") + Cell("-")
                             : Cell(XmlEscape(DateTime(row.nEndDate, row.nEndMs))) +
                                   Cell(XmlEscape(FormatDuration(row.End() - row.Start()))))
            << Cell(strSystems.empty() ? "-" : strSystems) << "</tr>\n";
    }
    out << "</table>\n</section>\n";
    if (vecHosts.size() > 1) {
        // NotOneTraining gives an empty string when it has nothing to object to; otherwise its
        // reason becomes a note under the table, and the report goes on regardless.
        if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
            out << "<p class=\"note\">Note: " << PageText(strWhy, 400) << ".</p>\n";
        }
    }
}

// Messages and bytes of each kind, and of each command, most messages first.
void CountsSection(HostRecording& host, const Catalogue* pCat, const TimeChart& chart,
                   std::ostream& out) {
    Recording& rec = *host.pRec;
    const std::string strHost = PageText(host.strHost);
    out << "<section class=\"counts\" data-host=\"" << strHost << "\">\n<h2>What " << strHost
        << " recorded</h2>\n<table>\n"
        << Head({"kind", "messages", "bytes"});
    int64_t nMessages = 0, nBytes = 0;
    // Keeps the kind beside each command's total, because the commands of all kinds are put in one
    // list and sorted together.
    struct Row {
        int nKind;
        Recording::CommandTotal total;
    };
    std::vector<Row> vecRows;
    for (const KindInfo& kind : Kinds()) {
        const KindStats stats = rec.Stats(kind.nCode, 0);
        // The totals are summed from the same figures the rows show, so the last row agrees with
        // those above it.
        nMessages += stats.nCount, nBytes += stats.nBytes;
        const std::string strKind = std::string(" data-kind=\"") + kind.szName + "\"";
        out << "<tr>" << Cell(kind.szName) << Number(stats.nCount, strKind + " data-what=\"count\"")
            << Number(stats.nBytes, strKind + " data-what=\"bytes\"") << "</tr>\n";
        for (const auto& total : rec.CommandTotals(kind.nCode))
            vecRows.push_back({kind.nCode, total});
    }
    out << "<tr><th>total</th>" << Number(nMessages, " data-kind=\"total\" data-what=\"count\"")
        << Number(nBytes, " data-kind=\"total\" data-what=\"bytes\"") << "</tr>\n</table>\n";
    // The chart comes ready from WriteReport, which has already counted this host's messages on
    // the grid; here it is only placed between the two tables.
    WriteTimeChart(out, chart);
    // Stable, so commands with equal counts stay in the order of Kinds() and, within a kind, in
    // the order CommandTotals gave them.
    std::stable_sort(vecRows.begin(), vecRows.end(),
                     [](const Row& a, const Row& b) { return a.total.nCount > b.total.nCount; });
    out << "<table class=\"commands\">\n"
        << Head({"kind", "command", "message", "messages", "bytes"});
    for (size_t i = 0; i < std::min(vecRows.size(), kReportRows); ++i) {
        const Row& row = vecRows[i];
        // A command of several layouts names them all.
        std::string strNames;
        // Without a catalogue, or with no layout for the command, strNames stays empty and the
        // cell shows a dash.
        if (pCat != nullptr) {
            for (const Layout* pLayout : pCat->Layouts(row.nKind, row.total.nCommand)) {
                strNames += (strNames.empty() ? "" : " / ") + pLayout->strName;
            }
        }
        out << "<tr>" << Cell(Kind(row.nKind).szName)
            << Cell(XmlEscape(FormatCommand(row.total.nCommand)))
            << Cell(!strNames.empty() ? PageText(strNames) : "-") << Number(row.total.nCount)
            << Number(row.total.nBytes) << "</tr>\n";
    }
    // The commands past the limit are added up in one closing row, so the table still accounts for
    // all of them. With kReportRows + 3 commands that row says "3 more".
    if (vecRows.size() > kReportRows) {
        int64_t nRest = 0, nRestBytes = 0;
        for (size_t i = kReportRows; i < vecRows.size(); ++i) {
            nRest += vecRows[i].total.nCount, nRestBytes += vecRows[i].total.nBytes;
        }
        out << "<tr>" << Cell("") << Cell(std::to_string(vecRows.size() - kReportRows) + " more")
            << Cell("-") << Number(nRest) << Number(nRestBytes) << "</tr>\n";
    }
    out << "</table>\n</section>\n";
}

// "5 min", "0.2 s": a bucket's width.
std::string Width(const TimeGrid& grid) {
    // Picks the largest unit that divides the width evenly: 90000 ms is "90 s", 300000 is "5 min",
    // 5400000 is "90 min" and 7200000 is "2 h". Below a second only tenths are told, 200 ms being
    // "0.2 s", so such a width has to be a multiple of 100.
    const int64_t n = grid.nBucketMs;
    if (n < 1000) return "0." + std::to_string(n / 100) + " s";
    if (n < 60000 || n % 60000 != 0) return std::to_string(n / 1000) + " s";
    if (n < 3600000 || n % 3600000 != 0) return std::to_string(n / 60000) + " min";
    return std::to_string(n / 3600000) + " h";
}

std::string RateUnit(const TimeGrid& grid) {
    return "messages per second, over " + Width(grid);
}

void DeliverySection(std::vector<HostRecording>& vecHosts,
                     const std::vector<std::pair<int, int>>& vecPairs, std::ostream& out) {
    out << "<section id=\"delivery\">\n<h2>Delivery between the hosts</h2>\n<table>\n"
        << Head({"from", "to", "kinds", "sent", "delivered", "lost", "unmatched", "duplicated",
                 "reordered", "latency p50 (ms)", "p95", "p99", "max"});
    DeliveryOptions options;
    options.vecPairs = vecPairs;
    // Notes are collected while the table is open and written after it is closed, since a
    // paragraph cannot stand between table rows.
    std::vector<std::string> vecNotes;
    for (size_t i = 0; i < vecHosts.size(); ++i) {
        // j starts after i, so each pair of hosts is analysed once and no host against itself:
        // three hosts give (0,1), (0,2) and (1,2). The work grows with the square of the number of
        // hosts.
        for (size_t j = i + 1; j < vecHosts.size(); ++j) {
            const DeliveryReport report =
                AnalyseDelivery(*vecHosts[i].pRec, vecHosts[i].strHost, *vecHosts[j].pRec,
                                vecHosts[j].strHost, options);
            for (const DeliveryDirection& dir : report.vecDirections) {
                const DeliveryCounts& c = dir.total;
                // A direction with nothing sent is left out, unless nUnknown is set: that count
                // has no column of its own, but it keeps the row.
                if (c.nSent == 0 && c.nUnknown == 0) continue;
                const Latencies lat = LatenciesOf(report, dir, c);
                // A latency that could not be worked out is absent rather than zero, and shows as
                // a dash.
                auto latency = [](std::optional<double> d, const char* szWhat) {
                    return Cell(d ? ChartValue(*d) : "-",
                                std::string(" class=\"n\" data-what=\"") + szWhat + "\"");
                };
                auto count = [](int64_t n, const char* szWhat) {
                    return Number(n, std::string(" data-what=\"") + szWhat + "\"");
                };
                out << "<tr class=\"direction\" data-from=\"" << PageText(dir.strFrom)
                    << "\" data-to=\"" << PageText(dir.strTo) << "\" data-pair=\""
                    << PairName(dir.nOutKind, dir.nInKind) << "\">" << Cell(PageText(dir.strFrom))
                    << Cell(PageText(dir.strTo)) << Cell(PairName(dir.nOutKind, dir.nInKind))
                    << count(c.nSent, "sent") << count(c.nDelivered, "delivered")
                    << count(c.nLost, "lost") << count(c.nUnmatched, "unmatched")
                    << count(c.nDuplicated, "duplicated") << count(c.nReordered, "reordered")
                    << latency(lat.dP50, "p50") << latency(lat.dP95, "p95")
                    << latency(lat.dP99, "p99") << latency(lat.dMax, "max") << "</tr>\n";
            }
            // The host names go in raw here; PageText treats the whole note once, when it is
            // written below.
            std::string strOffset = "clock of " + report.strB + " less " + report.strA + ": ";
            // The uncertainty is told only beside an offset. The note is added either way, even
            // for a pair whose directions were all left out of the table.
            if (report.dOffsetMs) {
                strOffset += ChartValue(*report.dOffsetMs) + " ms";
                if (report.dUncertaintyMs)
                    strOffset += " (within " + ChartValue(*report.dUncertaintyMs) + " ms)";
            } else {
                strOffset += "unknown";
            }
            vecNotes.push_back(strOffset);
            // The page's facts alone: the options that act on them are the command line's.
            for (const DeliveryWarning& warning : report.vecWarnings)
                vecNotes.push_back(warning.strText);
        }
    }
    out << "</table>\n";
    for (const std::string& str : vecNotes)
        out << "<p class=\"note\">" << PageText(str, 600) << "</p>\n";
    out << "</section>\n";
}

void FieldSection(std::vector<HostRecording>& vecHosts, const Catalogue& cat,
                  const std::string& strField, const std::string& strBy, const TimeGrid& grid,
                  const std::vector<ChartMark>& vecMarks, std::ostream& out) {
    TimeChart chart;
    chart.vecMarks = vecMarks;
    chart.strTitle = PageClean(strField);
    chart.nFromMs = grid.nFrom, chart.nToMs = grid.nTo, chart.nBucketMs = grid.nBucketMs;
    // One pass over the tracks fills both the chart and this table. The chart comes first on the
    // page, so the table waits here until the chart is written.
    std::ostringstream table;
    table << "<table class=\"values\">\n"
          << Head({"host", "message", "values", "first at", "first", "last at", "last"});
    for (HostRecording& host : vecHosts) {
        for (FieldTrack& track : TrackField(*host.pRec, cat, strField, grid, {}, strBy).vecTracks) {
            const std::string strTrack = track.Name(strBy);
            // The host's name is put before the track's only when there are several hosts to tell
            // apart; the table has a host column in either case.
            const std::string strName =
                PageClean(vecHosts.size() > 1 ? host.strHost + ": " + strTrack : strTrack);
            // The chart has one unit for all its lines: the first track that has one gives it, and
            // later units are not looked at.
            if (chart.strUnit.empty()) chart.strUnit = PageClean(track.strUnit);
            // first and last are dereferenced without a test, so each track must hold at least one
            // value.
            table << "<tr>" << Cell(PageText(host.strHost)) << Cell(PageText(strTrack))
                  << Number(track.nValues) << Cell(Point(track.first->first))
                  << Cell(ChartValue(track.first->second), " class=\"n\"")
                  << Cell(Point(track.last->first))
                  << Cell(ChartValue(track.last->second), " class=\"n\"") << "</tr>\n";
            // The number of series so far picks the colour, so colours run on from one host to the
            // next instead of starting again. The two vectors are moved out of the track, which is
            // why this comes after the last use of it.
            chart.vecSeries.push_back({strName, SeriesColour(chart.vecSeries.size()),
                                       std::move(track.vecHigh), std::move(track.vecLow)});
        }
    }
    table << "</table>\n";
    out << "<section class=\"field\">\n<h2>" << PageText(strField) << "</h2>\n"
        << "<p class=\"note\">Each line gives the greatest value of each " << Width(grid)
        << ", the dashed one the least.</p>\n";
    WriteTimeChart(out, chart);
    out << table.str() << "</section>\n";
}

// The bookmarks in the order of their time.
void BookmarksSection(std::vector<ChartMark> vecMarks, std::ostream& out) {
    // vecMarks is a copy, so sorting it leaves the caller's order, which the charts use, as it
    // was. Without bookmarks the section is omitted, heading included.
    if (vecMarks.empty()) return;
    std::stable_sort(vecMarks.begin(), vecMarks.end(),
                     [](const ChartMark& a, const ChartMark& b) { return a.nAtMs < b.nAtMs; });
    out << "<section id=\"bookmarks\">\n<h2>Bookmarks</h2>\n<table class=\"bookmarks\">\n"
        << Head({"at", "bookmark"});
    for (size_t i = 0; i < std::min(vecMarks.size(), kReportRows); ++i) {
        // WriteReport has already cleaned and shortened the text, so only escaping is left to do.
        out << "<tr>" << Cell(Point(vecMarks[i].nAtMs)) << Cell(XmlEscape(vecMarks[i].strText))
            << "</tr>\n";
    }
    out << "</table>\n";
    // Only the table is cut to kReportRows; the charts are given the full list, as this note tells
    // the reader.
    if (vecMarks.size() > kReportRows) {
        out << "<p class=\"note\">and " << vecMarks.size() - kReportRows
            << " more, marked on the charts</p>\n";
    }
    out << "</section>\n";
}

void FindingsSection(std::vector<HostRecording>& vecHosts, std::ostream& out) {
    // Whether the section appears at all is known only after the last host has been checked, so
    // its body is built aside and dropped when every recording is sound.
    std::ostringstream section;
    bool bAny = false;
    for (const HostRecording& host : vecHosts) {
        // The check is given the recording's path, not the Recording that is already open.
        const Verdict verdict = CheckRecording(host.pRec->Path());
        if (verdict.Sound()) continue;
        bAny = true;
        section << "<h3>" << PageText(host.strHost) << ": " << verdict.vecFindings.size()
                << (verdict.vecFindings.size() == 1 ? " finding" : " findings") << "</h3>\n<ul>\n";
        for (size_t i = 0; i < std::min(verdict.vecFindings.size(), kReportRows); ++i) {
            const Finding& finding = verdict.vecFindings[i];
            std::string str = finding.strTable;
            // Builds the place before the text: table T and row 12 give "T row 12: " and then the
            // finding. A finding with neither table nor row stands without a prefix.
            if (finding.nRow) str += " row " + std::to_string(*finding.nRow);
            section << "<li class=\"finding\">"
                    << PageText((str.empty() ? "" : str + ": ") + finding.strText, 400)
                    << "</li>\n";
        }
        if (verdict.vecFindings.size() > kReportRows) {
            section << "<li>and " << verdict.vecFindings.size() - kReportRows
                    << " more: drtool check lists them all</li>\n";
        }
        section << "</ul>\n";
    }
    if (!bAny) return;
    out << "<section id=\"findings\">\n<h2>What check finds</h2>\n"
        << section.str() << "</section>\n";
}

}  // namespace

// vecHosts must hold at least one host, as the title is taken from the first. When
// options.vecFields is not empty, options.pCat must be set, because FieldSection gets it
// dereferenced.
void WriteReport(std::vector<HostRecording>& vecHosts, const ReportOptions& options,
                 std::ostream& out) {
    const TrainingRow& first = vecHosts.front().pRec->Training();
    // Starting from the opposite extremes lets the first host's span replace both values, so no
    // special case is needed for it.
    int64_t nFrom = std::numeric_limits<int64_t>::max(), nTo = std::numeric_limits<int64_t>::min();
    std::vector<Lane> vecLanes;
    for (HostRecording& host : vecHosts) {
        const auto span = host.pRec->Span();
        nFrom = std::min(nFrom, span.first), nTo = std::max(nTo, span.second);
        vecLanes.push_back({PageClean(host.strHost), span.first, span.second});
    }
    const TimeGrid grid = GridOver(nFrom, nTo, kReportBuckets);
    // A bookmark's text as a drawing takes it: short, and nothing that is not text.
    std::vector<ChartMark> vecMarks = options.vecMarks;
    for (ChartMark& mark : vecMarks) mark.strText = PageClean(mark.strText, 60);
    // The title names the first host's training alone; if the hosts differ, TrainingSection adds a
    // note that says so.
    const std::string strTitle = "Training " + std::to_string(first.nTrainNo) + ", course " +
                                 std::to_string(first.nCourseNo);
    PageStart(out, strTitle);
    out << "<h1>" << PageText(strTitle) << "</h1>\n<p class=\"note\">From " << Point(nFrom)
        << " to " << Point(nTo) << ", local time of the recordings; "
        << (vecHosts.size() == 1 ? std::string("one host")
                                 : std::to_string(vecHosts.size()) + " hosts")
        << (options.pCat != nullptr
                ? "; decoded with " + PageText(options.strCatalogue, 400) +
                      " <span class=\"nowrap\">(" + PageText(options.strCatalogueFrom) + ")</span>"
                : std::string())
        << ".</p>\n";
    TrainingSection(vecHosts, out);
    BookmarksSection(vecMarks, out);
    // Filled with one line per host in the loop below, but written only when there is more than
    // one host.
    TimeChart hostsChart;
    hostsChart.strTitle = "All messages of each host";
    hostsChart.strUnit = RateUnit(grid);
    hostsChart.nFromMs = grid.nFrom, hostsChart.nToMs = grid.nTo,
    hostsChart.nBucketMs = grid.nBucketMs;
    hostsChart.bFromZero = true;
    hostsChart.vecMarks = vecMarks;
    for (size_t h = 0; h < vecHosts.size(); ++h) {
        HostRecording& host = vecHosts[h];
        // The page's grid over this host's data.
        TimeGrid hostGrid = grid;
        // Only the bounds of the data change. The grid's start and bucket width stay the page's,
        // so bucket b is the same time for every host and the lines can be compared.
        std::tie(hostGrid.nDataFrom, hostGrid.nTo) = host.pRec->Span();
        const auto arrCounts = CountOnGrid(*host.pRec, hostGrid);
        TimeChart chart;
        chart.strTitle = "Messages of " + PageClean(host.strHost) + " by kind";
        chart.strUnit = RateUnit(grid);
        chart.nFromMs = grid.nFrom, chart.nToMs = grid.nTo, chart.nBucketMs = grid.nBucketMs;
        chart.bFromZero = true;
        chart.vecMarks = vecMarks;
        // Sums the kinds bucket by bucket for the chart of all hosts. It has the page grid's
        // length, so no kind's counts may be longer than that.
        std::vector<int64_t> vecAll(grid.nBuckets, 0);
        for (const KindInfo& kind : Kinds()) {
            // Kind codes start at 1 and the array at 0: code 3 is at index 2.
            const auto& vec = arrCounts[static_cast<size_t>(kind.nCode - 1)];
            for (size_t b = 0; b < vec.size(); ++b) vecAll[b] += vec[b];
            // A kind without messages gets no line in the chart; its row of zeros still appears in
            // the counts table.
            if (std::all_of(vec.begin(), vec.end(), [](int64_t n) { return n == 0; })) continue;
            // The empty member is the place of the dashed line of least values, which only
            // FieldSection fills. The last two are the host's own first instant and one
            // millisecond past its last, not the page's bounds.
            chart.vecSeries.push_back({kind.szName,
                                       KindColour(kind.nCode),
                                       RatesOnGrid(vec, hostGrid),
                                       {},
                                       hostGrid.nDataFrom,
                                       hostGrid.nTo + 1});
        }
        // The host's index picks its colour, so it does not depend on which hosts recorded
        // anything.
        hostsChart.vecSeries.push_back({PageClean(host.strHost),
                                        SeriesColour(h),
                                        RatesOnGrid(vecAll, hostGrid),
                                        {},
                                        hostGrid.nDataFrom,
                                        hostGrid.nTo + 1});
        CountsSection(host, options.pCat, chart, out);
    }
    // Lanes, the joint chart and delivery all compare hosts, so a page for one host leaves them
    // out.
    if (vecHosts.size() > 1) {
        out << "<section id=\"timeline\">\n<h2>The hosts together</h2>\n";
        WriteLanes(out, vecLanes, grid.nFrom, grid.nTo, vecMarks);
        WriteTimeChart(out, hostsChart);
        out << "</section>\n";
        DeliverySection(vecHosts, options.vecPairs, out);
    }
    for (const std::string& strField : options.vecFields) {
        FieldSection(vecHosts, *options.pCat, strField, options.strBy, grid, vecMarks, out);
    }
    FindingsSection(vecHosts, out);
    PageEnd(out);
    // A failed write only sets the stream's state, and nothing above looks at it, so one test
    // after the last output covers the whole page.
    CheckStream(out);
}

}  // namespace drtool
