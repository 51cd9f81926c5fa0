// drtool plot on trainings that the recorder itself records.
#include "write/chart.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "exported_fixture.h"
#include "written_fixture.h"

using namespace drtest;

namespace {

// The elements of an SVG document, as an XML parser sees them.
struct Svg {
    bool bWellFormed = false;
    std::string strError, strRoot, strNamespace;
    std::vector<std::map<std::string, std::string>> vecPolylines, vecLines;
};
Svg ParseSvg(const std::string& strText) {
    Svg svg;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &svg);
    XML_SetStartElementHandler(parser,
                               [](void* pData, const XML_Char* szName, const XML_Char** ppAttrs) {
                                   Svg& s = *static_cast<Svg*>(pData);
                                   std::map<std::string, std::string> mapAttrs;
                                   for (int i = 0; ppAttrs[i] != nullptr; i += 2)
                                       mapAttrs[ppAttrs[i]] = ppAttrs[i + 1];
                                   if (s.strRoot.empty()) {
                                       s.strRoot = szName;
                                       s.strNamespace = mapAttrs["xmlns"];
                                   }
                                   if (std::string(szName) == "polyline")
                                       s.vecPolylines.push_back(mapAttrs);
                                   if (std::string(szName) == "line")
                                       s.vecLines.push_back(mapAttrs);
                               });
    svg.bWellFormed =
        XML_Parse(parser, strText.data(), static_cast<int>(strText.size()), 1) == XML_STATUS_OK;
    if (!svg.bWellFormed) svg.strError = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return svg;
}

TEST(Plot, DrawsOneLinePerKindPresentWithOnePointPerSecond) {
    // Three kinds over about two seconds; no TCP output and no UDP output.
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 30; ++i) vecPlanned.push_back({i % 2 == 0 ? 2 : 5, 0x2001, 50});
    vecPlanned.push_back({1, 0x1001, 8});
    const Recorded training(vecPlanned, 70);
    drtool::Recording rec(training.File());

    drtool::TimeGrid grid = drtool::GridFromStart(rec, 1000);
    const auto arrBuckets = drtool::CountOnGrid(rec, grid);
    const int64_t nSpanMs = rec.Training().End() - rec.Training().Start();
    EXPECT_GE(arrBuckets[0].size(), static_cast<size_t>(nSpanMs / 1000 + 1));
    // Every message counted in the second after the start that holds it.
    for (int k = 1; k <= 5; ++k) {
        std::vector<int64_t> vecWant(arrBuckets[0].size(), 0);
        for (const auto& [nDate, nTimeMs] : training.Times(k)) {
            ++vecWant.at(static_cast<size_t>(
                (drtool::LocalMs(nDate, nTimeMs) - rec.Training().Start()) / 1000));
        }
        EXPECT_EQ(arrBuckets[static_cast<size_t>(k - 1)], vecWant) << "kind " << k;
    }
    EXPECT_THROW(drtool::GridFromStart(rec, 7000), drtool::Error);  // does not divide a day

    const struct {
        std::set<int> setKinds;
        std::set<std::string> setLines;
    } cases[] = {{{}, {"tcp-in", "udp-in", "udp-view"}}, {{2, 3}, {"udp-in"}}, {{3, 4}, {}}};
    for (const auto& c : cases) {
        std::ostringstream out;
        drtool::PlotOptions options;
        options.setKinds = c.setKinds;
        drtool::WritePlot(rec, options, out);
        const Svg svg = ParseSvg(out.str());
        ASSERT_TRUE(svg.bWellFormed) << svg.strError;
        EXPECT_EQ(svg.strRoot, "svg");
        EXPECT_EQ(svg.strNamespace, "http://www.w3.org/2000/svg");
        std::set<std::string> setLines;
        for (const auto& attrs : svg.vecPolylines) {
            setLines.insert(attrs.at("data-kind"));
            const int nKind = drtool::KindFromText(attrs.at("data-kind"));
            // One point per second, every one inside the drawing.
            const auto vecPoints = Split(attrs.at("points"), ' ');
            // However little of the last bucket the data covers, it has its point.
            EXPECT_EQ(vecPoints.size(), arrBuckets[static_cast<size_t>(nKind - 1)].size());
            for (const std::string& strPoint : vecPoints) {
                const auto xy = Split(strPoint, ',');
                ASSERT_EQ(xy.size(), 2u) << strPoint;
                EXPECT_GE(std::stod(xy[0]), 0.0);
                EXPECT_LE(std::stod(xy[0]), 960.0);
                EXPECT_GE(std::stod(xy[1]), 0.0);
                EXPECT_LE(std::stod(xy[1]), 480.0);
            }
        }
        EXPECT_EQ(setLines, c.setLines);
        EXPECT_EQ(svg.vecPolylines.size(), c.setLines.size());
    }
}

// Ten messages a second from the start: each point at the middle of the part of its bucket
// that holds data, and the axis ends with the data. The last bucket's rate is its count over
// its length; one shorter than a tenth of a second takes the bucket before in, so that one
// message in 21 ms draws no spike of 48 a second. Rates worked out by hand.
TEST(Plot, ScalesTheLastBucketByItsLengthAndPlacesPointsAtBucketMiddles) {
    const struct {
        const char* szCase;
        int nMessages;
        int64_t nEndMs;  // after the start: the stored end
        double dLastS;   // the last bucket's length
        double dLastRate;
    } cases[] = {
        // 45 messages to 4.4 s, the end at 4.5 s: five in the last 0.501 s.
        {"half a second", 45, 4500, 0.501, 5 / 0.501},
        // 41 messages to 4.0 s, the end at 4.02 s: one in the last 21 ms, ten in the second
        // before.
        {"21 ms", 41, 4020, 0.021, 11 / 1.021},
        // The stored end at 3.5 s, the last message at 4.0 s (a clock stepped back): the data
        // ends with the message, 1 ms into the last bucket.
        {"past the stored end", 41, 3500, 0.001, 11 / 1.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const RetimedTraining timed(
            c.nMessages, {20261222, 61457000, 20261222, 61457000 + c.nEndMs, 61457000, 100});
        drtool::Recording rec(timed.strFile);
        std::ostringstream out;
        drtool::WritePlot(rec, {}, out);
        const Svg svg = ParseSvg(out.str());
        ASSERT_TRUE(svg.bWellFormed) << svg.strError;
        ASSERT_EQ(svg.vecPolylines.size(), 1u);
        // The plot's edges and its zero, from the horizontal grid lines: the first one and
        // those across the same width (a legend's line is not).
        double dLeft = 0, dRight = 0, dZero = 0;
        for (const auto& line : svg.vecLines) {
            if (line.count("y1") == 0 || line.at("y1") != line.at("y2")) continue;
            if (dRight == 0) {
                dLeft = std::stod(line.at("x1"));
                dRight = std::stod(line.at("x2"));
            }
            if (std::stod(line.at("x1")) == dLeft && std::stod(line.at("x2")) == dRight) {
                dZero = std::max(dZero, std::stod(line.at("y1")));
            }
        }
        ASSERT_GT(dRight, dLeft);
        const double dDataS = 4 + c.dLastS;  // the stored end included
        const double vecMiddleS[] = {0.5, 1.5, 2.5, 3.5, 4.0 + c.dLastS / 2};
        const auto vecPoints = Split(svg.vecPolylines[0].at("points"), ' ');
        ASSERT_EQ(vecPoints.size(), 5u);
        std::vector<double> vecY;
        for (size_t b = 0; b < 5; ++b) {
            const auto xy = Split(vecPoints[b], ',');
            EXPECT_NEAR(std::stod(xy[0]), dLeft + (dRight - dLeft) * vecMiddleS[b] / dDataS, 0.2)
                << "bucket " << b;
            vecY.push_back(std::stod(xy[1]));
        }
        // Ten a second in each whole bucket; the last one's rate on the same scale.
        for (size_t b = 1; b < 4; ++b) EXPECT_NEAR(vecY[b], vecY[0], 0.1) << "bucket " << b;
        EXPECT_NEAR(10 * (dZero - vecY[4]) / (dZero - vecY[0]), c.dLastRate, 0.02);
        // The legend names the kinds as the options do.
        EXPECT_NE(out.str().find(">udp-in</text>"), std::string::npos);
        EXPECT_EQ(out.str().find("UDP input"), std::string::npos);
    }
}

// One f64 field per message: values that are not finite have no place on the axis. The plot
// must stay well-formed XML, draw the finite ones, and say how many it left out, also on
// standard error; a field whose every value is NaN is said to be so.
TEST(Plot, FieldPlotCountsValuesThatAreNotFiniteAndSaysSo) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    const struct {
        const char* szCase;
        std::vector<double> vecValues;
        int nDrawn;
        const char* szSaid;  // in the SVG and after "drtool: note: "; nullptr: nothing said
    } cases[] = {
        {"all finite", {1, 2, 3}, 3, nullptr},
        {"some not finite",
         {1, kNaN, 2, kInf, -kInf, 3},
         3,
         "3 of 6 values are not finite and are not drawn"},
        {"one of many", {1, 2, kNaN}, 2, "1 of 3 values is not finite and is not drawn"},
        {"all NaN", {kNaN, kNaN}, 0, "all 2 values of Probe.d are NaN: nothing is drawn"},
        {"NaN and infinite",
         {kNaN, -kInf},
         0,
         "all 2 values of Probe.d are not finite: nothing is drawn"},
    };
    testsupport::TempDir dir("fieldplot");
    const std::string strCat = dir.file("cat.json");
    std::ofstream(strCat) << R"({"messages": [{"command": "0x2001", "name": "Probe", "size": 16,
        "fields": [{"name": "d", "offset": 8, "type": "f64"}]}]})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const std::string strRec = dir.file(std::string(c.szCase) + ".db");
        {
            WrittenRecording rec(strRec, 7, 1, 20261222, 0, 60000);
            for (size_t i = 0; i < c.vecValues.size(); ++i) {
                // The host's 16 bytes, then the 32 the recorder keeps behind them.
                std::string strStored(16 + 32, '\0');
                strStored[0] = 0x01, strStored[1] = 0x20;
                std::memcpy(&strStored[8], &c.vecValues[i], sizeof(double));
                rec.Add(2, 1000 + 100 * static_cast<int64_t>(i), strStored);
            }
        }
        const std::string strSvgFile = dir.file(std::string(c.szCase) + ".svg");
        const ToolRun run = RunTool(
            {"plot", strRec, "--catalogue", strCat, "--field", "Probe.d", "-o", strSvgFile});
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        const std::string strSvg = Slurp(strSvgFile);
        const Svg svg = ParseSvg(strSvg);
        EXPECT_TRUE(svg.bWellFormed) << svg.strError;
        EXPECT_NE(strSvg.find(">" + std::to_string(c.nDrawn) + " values;"), std::string::npos)
            << strSvg;
        // Then the line on what it wrote, as every verb that writes a file says it.
        const std::string strWrote = std::string(c.nDrawn > 0 ? "1 line" : "0 lines") +
                                     " of Probe.d, " + std::to_string(c.nDrawn) +
                                     (c.nDrawn == 1 ? " value" : " values") + ", written to " +
                                     strSvgFile + "\n";
        if (c.szSaid == nullptr) {
            EXPECT_EQ(strSvg.find("not finite"), std::string::npos);
            EXPECT_EQ(run.strErr, strWrote);
        } else {
            EXPECT_NE(strSvg.find(c.szSaid), std::string::npos) << strSvg;
            EXPECT_EQ(run.strErr, std::string("drtool: note: ") + c.szSaid + "\n" + strWrote);
        }
        EXPECT_EQ(strSvg.find("no message holds"), std::string::npos);
        // The finite values are drawn, the others nowhere: every coordinate is a number.
        if (c.nDrawn > 0) {
            ASSERT_EQ(svg.vecPolylines.size(), 1u);
            EXPECT_EQ(svg.vecPolylines[0].at("points").find("nan"), std::string::npos);
            EXPECT_EQ(svg.vecPolylines[0].at("points").find("inf"), std::string::npos);
        }
    }
}

// A field two layouts hold, one with a unit: each value in the column of its time (before the
// start in the first, after the end in the last), the kinds asked for alone, and the unit the
// catalogue gives in the title.
TEST(Plot, FieldTracksPlaceEachValueInItsColumnOfTheKindsAskedFor) {
    testsupport::TempDir dir("field-columns");
    const std::string strCat = dir.file("cat.json"), strRec = dir.file("rec.db");
    std::ofstream(strCat) << R"({"messages": [
        {"command": "0x2001", "name": "Alpha", "size": 16,
         "fields": [{"name": "d", "offset": 8, "type": "f64"}]},
        {"command": "0x2002", "name": "Beta", "size": 16,
         "fields": [{"name": "d", "offset": 8, "type": "f64", "unit": "m"}]}]})";
    auto stored = [](char cCommand, double d) {
        std::string str(16 + 32, '\0');
        str[0] = cCommand, str[1] = 0x20;
        std::memcpy(&str[8], &d, sizeof d);
        return str;
    };
    {
        // Ten seconds to sixty: 50 s over 710 columns.
        WrittenRecording rec(strRec, 7, 1, 20261222, 10000, 60000);
        rec.Add(2, 5000, stored(0x01, 1.0));   // before the start: column 0
        rec.Add(2, 70000, stored(0x01, 2.0));  // after the end: column 709
        rec.Add(4, 30000, stored(0x02, 5.0));  // 20 s in: column 284
        rec.Add(2, 30000, stored(0x02, 7.0));
    }
    const drtool::Catalogue cat = *drtool::LoadCatalogues({strCat});
    drtool::Recording rec(strRec);
    const drtool::Columns columns{rec.Training().Start(), 50000, 710};
    const struct {
        const char* szCase;
        std::set<int> setKinds;
        double dBetaLow;
        size_t nBetaPoints;  // drawn: least and greatest, one point when they are the same
    } cases[] = {{"every kind", {}, 5.0, 2}, {"udp-in alone", {2}, 7.0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const drtool::FieldTracks tracks = drtool::TrackField(rec, cat, "d", columns, c.setKinds);
        ASSERT_EQ(tracks.vecTracks.size(), 2u);
        const drtool::FieldTrack& alpha = tracks.vecTracks[0];
        const drtool::FieldTrack& beta = tracks.vecTracks[1];
        EXPECT_EQ(alpha.strMessage, "Alpha");
        EXPECT_EQ(alpha.vecLow.at(0), 1.0);
        EXPECT_EQ(alpha.vecHigh.at(709), 2.0);
        EXPECT_EQ(std::count_if(alpha.vecLow.begin(), alpha.vecLow.end(),
                                [](double d) { return !std::isnan(d); }),
                  2);
        EXPECT_EQ(beta.vecLow.at(284), c.dBetaLow);
        EXPECT_EQ(beta.vecHigh.at(284), 7.0);
        EXPECT_EQ(tracks.Unit(), "m");

        std::ostringstream out;
        drtool::WriteFieldPlot(rec, cat, "d", c.setKinds, out);
        EXPECT_NE(out.str().find(": d (m), from "), std::string::npos) << out.str();
        const Svg svg = ParseSvg(out.str());
        ASSERT_TRUE(svg.bWellFormed) << svg.strError;
        ASSERT_EQ(svg.vecPolylines.size(), 2u);
        EXPECT_EQ(svg.vecPolylines[1].at("data-message"), "Beta");
        EXPECT_EQ(Split(svg.vecPolylines[1].at("points"), ' ').size(), c.nBetaPoints);
    }
}

// Three senders' values of one field: a line each, named in the legend, each holding its own
// sender's values alone; more values than a chart can tell apart are refused, as is --by alone.
TEST(Plot, ByAFieldDrawsALinePerValueWithALegend) {
    testsupport::TempDir dir("field-by");
    const std::string strCat = dir.file("cat.json"), strRec = dir.file("rec.db"),
                      strMany = dir.file("many.db");
    std::ofstream(strCat) << R"({"messages": [{"command": "0x2001", "name": "Probe", "size": 16,
        "fields": [{"name": "sender", "offset": 2, "type": "u8"},
                   {"name": "d", "offset": 8, "type": "f64"}]}]})";
    auto stored = [](int nSender, double d) {
        std::string str(16 + 32, '\0');
        str[0] = 0x01, str[1] = 0x20, str[2] = static_cast<char>(nSender);
        std::memcpy(&str[8], &d, sizeof d);
        return str;
    };
    {
        // Sender s sends 10 * s + i at 1 s + 100 ms * i, i = 0 to 3 - s: 3, 2 and 1 values.
        WrittenRecording rec(strRec, 7, 1, 20261222, 0, 60000);
        for (int s = 1; s <= 3; ++s) {
            for (int i = 0; i <= 3 - s; ++i) rec.Add(2, 1000 + 100 * i + s, stored(s, 10 * s + i));
        }
        WrittenRecording many(strMany, 7, 1, 20261222, 0, 60000);
        for (int s = 0; s <= 20; ++s) many.Add(2, 1000 + s, stored(s, 1.0));
    }
    const std::string strSvgFile = dir.file("by.svg");
    const ToolRun run = RunTool({"plot", strRec, "--catalogue", strCat, "--field", "Probe.d",
                                 "--by", "Probe.sender", "-o", strSvgFile});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "3 lines of Probe.d, 6 values, written to " + strSvgFile + "\n");
    const std::string strSvg = Slurp(strSvgFile);
    const Svg svg = ParseSvg(strSvg);
    ASSERT_TRUE(svg.bWellFormed) << svg.strError;
    ASSERT_EQ(svg.vecPolylines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(svg.vecPolylines[i].at("data-by"), std::to_string(i + 1));
        // One point a value: the values lie in columns of their own.
        EXPECT_EQ(Split(svg.vecPolylines[i].at("points"), ' ').size(), 3 - i);
        EXPECT_NE(strSvg.find(">Probe sender=" + std::to_string(i + 1) + "</text>"),
                  std::string::npos);
    }
    const ToolRun many = RunTool({"plot", strMany, "--catalogue", strCat, "--field", "Probe.d",
                                  "--by", "Probe.sender", "-o", dir.file("many.svg")});
    EXPECT_EQ(many.nExit, 2);  // a field no chart can split by: the option's value is wrong
    EXPECT_NE(many.strErr.find("the field Probe.sender takes more than 20 values"),
              std::string::npos)
        << many.strErr;
    EXPECT_FALSE(std::filesystem::exists(dir.file("many.svg")));
    const ToolRun alone = RunTool({"plot", strRec, "--catalogue", strCat, "--by", "Probe.sender",
                                   "-o", dir.file("alone.svg")});
    EXPECT_EQ(alone.nExit, 2) << alone.strErr;
    // The page's field chart: the same three lines.
    const std::string strPage = dir.file("page.html");
    const ToolRun page = RunTool({"report", strRec, "--catalogue", strCat, "--field", "Probe.d",
                                  "--by", "Probe.sender", "-o", strPage});
    ASSERT_EQ(page.nExit, 0) << page.strErr;
    const std::string strHtml = Slurp(strPage);
    for (int s = 1; s <= 3; ++s) {
        EXPECT_NE(strHtml.find("data-name=\"Probe sender=" + std::to_string(s) + "\""),
                  std::string::npos)
            << s;
    }
}

// The rate plot names the length it averages over, fractions of a second included.
TEST(Plot, SaysTheBucketItAveragesOver) {
    testsupport::TempDir dir("plot-bucket");
    const std::string strRec = dir.file("rec.db");
    {
        WrittenRecording rec(strRec, 7, 1, 20261222, 0, 60000);
        for (int i = 0; i < 40; ++i)
            rec.Add(2, 1000 + 50 * i, std::string("\x01\x20", 2) + std::string(40, 'x'));
    }
    const struct {
        const char* szBucket;
        const char* szSaid;  // nullptr: one second, nothing said
    } cases[] = {{"0.25", "averaged over 0.25 s"},
                 {"10", "averaged over 10 s"},
                 {"0.001", "averaged over 0.001 s"},
                 {"1", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szBucket);
        const std::string strSvgFile = dir.file(std::string(c.szBucket) + ".svg");
        const ToolRun run = RunTool({"plot", strRec, "--bucket", c.szBucket, "-o", strSvgFile});
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        const std::string strSvg = Slurp(strSvgFile);
        EXPECT_TRUE(ParseSvg(strSvg).bWellFormed);
        if (c.szSaid == nullptr) {
            EXPECT_EQ(strSvg.find("averaged over"), std::string::npos) << strSvg;
        } else {
            EXPECT_NE(strSvg.find(std::string(">") + c.szSaid + "<"), std::string::npos) << strSvg;
        }
    }
}

}  // namespace
