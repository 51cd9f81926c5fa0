// drtool report: the page as a browser shows it. Headless Chromium opens it and logs every
// console message (a request the page's policy blocks logs one); the DOM it leaves after the
// script ran is checked against info's and delivery's own numbers, and an XML parser reads the
// page whole.
#include <expat.h>
#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "hosts_fixture.h"
#include "read/review.h"
#include "recorded_fixture.h"
#include "written_fixture.h"

namespace {

using drtest::Browse;
using drtest::Browsed;
using drtest::ChromiumArgs;
using drtest::RunProgram;
using drtest::RunTool;
using json = nlohmann::json;

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty when the text is well-formed XML, else expat's complaint and its line.
std::string XmlError(const std::string& str) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    std::string strError;
    if (XML_Parse(parser, str.data(), static_cast<int>(str.size()), 1) == XML_STATUS_ERROR) {
        strError = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                   std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return strError;
}

// The number in the cell that these attributes mark, in the part of the DOM after strFrom.
std::string CellOf(const std::string& strDom, const std::string& strAttributes,
                   const std::string& strFrom = "") {
    const size_t nFrom = strFrom.empty() ? 0 : strDom.find(strFrom);
    if (nFrom == std::string::npos) return "(no " + strFrom + ")";
    const std::string strPart = strDom.substr(nFrom, strDom.find("</section>", nFrom) - nFrom);
    std::smatch match;
    if (!std::regex_search(strPart, match, std::regex(strAttributes + ">([^<]*)<"))) {
        return "(no cell " + strAttributes + ")";
    }
    return match[1].str();
}

// The page without its policy and with a script that moves the pointer over the first chart,
// three quarters into each of these buckets in turn, and keeps each readout in data-tip-B: the
// page's own script under real pointer events.
std::string HoverPage(const std::string& strPage, const std::vector<size_t>& vecBuckets,
                      size_t nBuckets) {
    std::string str = ReadFile(strPage);
    str = std::regex_replace(str, std::regex("<meta http-equiv=\"Content-Security-Policy\"[^>]*>"),
                             "");
    std::string strList;
    for (size_t b : vecBuckets) strList += (strList.empty() ? "" : ", ") + std::to_string(b);
    const std::string strMove =
        "<script>(function () {\n"
        "  var svg = document.querySelector('svg.chart');\n"
        "  var box = svg.getBoundingClientRect(), vb = svg.viewBox.baseVal;\n"
        "  var left = Number(svg.getAttribute('data-left'));\n"
        "  var width = Number(svg.getAttribute('data-width'));\n"
        "  [" +
        strList +
        "].forEach(function (b) {\n"
        "    var x = left + width * (b + 0.75) / " +
        std::to_string(nBuckets) +
        ";\n"
        "    svg.dispatchEvent(new MouseEvent('mousemove', {bubbles: true,\n"
        "      clientX: box.left + x * box.width / vb.width, clientY: box.top + box.height / "
        "2}));\n"
        "    document.documentElement.setAttribute('data-tip-' + b,\n"
        "      svg.querySelector('text.tip').textContent);\n"
        "  });\n"
        "})();</script>\n</body>";
    str.replace(str.rfind("</body>"), 7, strMove);
    const std::string strPath = strPage + ".hover.html";
    std::ofstream(strPath) << str;
    return strPath;
}

TEST(ReviewGrid, TakesTheNarrowestClockWidthOfAtMost240Buckets) {
    const int64_t kDay = 86400000, kDate = drtool::LocalMs(20261222, 0);
    const struct {
        const char* szCase;
        int64_t nFrom, nTo;  // ms after the day's midnight
        int64_t nWidth, nFirst;
        size_t nBuckets;
    } cases[] = {
        // 01:00 to 08:59:59.999: 28799999 / 120000 = 239.99, 240 buckets of 2 min.
        {"just 240 of 2 min", 3600000, 32399999, 120000, 3600000, 240},
        // To 09:00:00.000 it would be 241 of them: 5 min, 28800000 / 300000 + 1 = 97.
        {"one more: 5 min", 3600000, 32400000, 300000, 3600000, 97},
        // 10:00:00.500 to 10:03:19.999: 0.5 s would take 399; 1 s from 10:00:00 takes 200.
        {"200 s", 36000500, 36199999, 1000, 36000000, 200},
        {"one instant", 36000500, 36000500, 100, 36000500, 1},
        // 200 days: 12 h would take 401, one day 201.
        {"200 days", 0, 200 * kDay, kDay, 0, 201},
    };
    for (const auto& c : cases) {
        const drtool::TimeGrid grid = drtool::GridOver(kDate + c.nFrom, kDate + c.nTo, 240);
        EXPECT_EQ(grid.nBucketMs, c.nWidth) << c.szCase;
        EXPECT_EQ(grid.nFrom, kDate + c.nFirst) << c.szCase;
        EXPECT_EQ(grid.nBuckets, c.nBuckets) << c.szCase;
    }
    // The first bucket of "200 s" lies half in the data, the last wholly.
    const drtool::TimeGrid grid = drtool::GridOver(kDate + 36000500, kDate + 36199999, 240);
    EXPECT_EQ(grid.Covered(0), 500);
    EXPECT_EQ(grid.Covered(199), 1000);
    EXPECT_EQ(grid.Of(kDate + 36199999), 199u);
    EXPECT_EQ(grid.Of(kDate + 36003999), 3u);
}

// A rate is a bucket's messages over the part of it the data covers; one covered for less than
// a tenth of its width takes its neighbour in, so that a message in a few ms is no spike. Every
// rate worked out by hand.
TEST(ReviewGrid, RatesAreOverTheTimeEachBucketCoversAndShortEndsTakeTheirNeighbourIn) {
    const int64_t kDate = drtool::LocalMs(20261222, 0);
    const double kNone = -1;  // NaN: no rate
    const struct {
        const char* szCase;
        int64_t nFirst, nWidth;      // ms after midnight: the first bucket's start
        int64_t nDataFrom, nDataTo;  // the data, both included
        std::vector<int64_t> vecCounts;
        std::vector<double> vecRates;
    } cases[] = {
        // Covered 500, 1000 and 5 ms: the last is (1 + 10) over 1.005 s, not 1 over 5 ms.
        {"short last", 0, 1000, 500, 2004, {1, 10, 1}, {2, 10, 11000.0 / 1005}},
        // Covered 5, 1000, 1000: the first is (2 + 4) over 1.005 s.
        {"short first", 0, 1000, 995, 2999, {2, 4, 6}, {6000.0 / 1005, 4, 6}},
        // A tenth exactly is a rate of its own; a ms less is not.
        {"a tenth", 0, 1000, 0, 2099, {5, 5, 1}, {5, 5, 10}},
        {"under a tenth", 0, 1000, 0, 2098, {5, 5, 1}, {5, 5, 6000.0 / 1099}},
        // 2 and 4 ms of two 100 ms buckets: both the rate over the 6 ms.
        {"both ends short", 900, 100, 998, 1003, {1, 2}, {500, 500}},
        // A host's data within a page's grid: 0, 500, 50 and 0 ms covered. The short one's
        // neighbour after it lies outside, so the one before comes in: (1 + 3) over 0.55 s.
        {"within a page", 0, 1000, 1500, 2049, {0, 3, 1, 0}, {kNone, 6, 4000.0 / 550, kNone}},
        // One instant: one bucket, its 1 ms.
        {"one instant", 500, 100, 500, 500, {3}, {3000}},
    };
    for (const auto& c : cases) {
        drtool::TimeGrid grid;
        grid.nFrom = kDate + c.nFirst, grid.nBucketMs = c.nWidth;
        grid.nBuckets = c.vecCounts.size();
        grid.nDataFrom = kDate + c.nDataFrom, grid.nTo = kDate + c.nDataTo;
        const std::vector<double> vecRates = drtool::RatesOnGrid(c.vecCounts, grid);
        ASSERT_EQ(vecRates.size(), c.vecRates.size()) << c.szCase;
        for (size_t b = 0; b < vecRates.size(); ++b) {
            if (c.vecRates[b] == kNone) {
                EXPECT_TRUE(std::isnan(vecRates[b])) << c.szCase << " bucket " << b;
            } else {
                EXPECT_DOUBLE_EQ(vecRates[b], c.vecRates[b]) << c.szCase << " bucket " << b;
            }
        }
    }
}

// Every chart counts on one grid: plot's grows from the training's start to hold what lies past
// its end, the page's keeps it in its last bucket; groups SQLite counts must each fall in one
// bucket whatever the grid's width and phase. The buckets here are worked out by hand.
TEST(ReviewGrid, CountsEachMessageInItsBucketOnEveryShapeOfGrid) {
    testsupport::TempDir dir("count-grid");
    const std::string strFile = dir.file("grid.db");
    const int64_t kDay = 86400000, kStart = 36000000;  // 10:00:00.000, ten seconds
    {
        drtest::WrittenRecording rec(strFile, 1, 1, 20261222, kStart, kStart + 10000);
        rec.Add(2, kStart - 1000, "\x01\x20");  // before the start
        rec.Add(2, kStart, "\x01\x20");
        rec.Add(2, kStart + 999, "\x01\x20");
        rec.Add(3, kStart + 1000, "\x01\x20");
        rec.Add(5, kStart + 9999, "\x01\x20");
        rec.Add(4, kStart + 15500, "\x01\x20");  // past the stored end
        rec.Add(1, kStart + 3000, "\x01\x20");   // after the later ones: a clock stepped back
    }
    drtool::Recording rec(strFile);
    const int64_t nStart = rec.Training().Start();
    using Buckets = std::vector<std::pair<size_t, int64_t>>;  // (bucket, count) not zero
    auto grid = [](int64_t nFrom, int64_t nWidth, size_t nBuckets) {
        drtool::TimeGrid g;
        g.nFrom = nFrom, g.nBucketMs = nWidth, g.nBuckets = nBuckets;
        return g;
    };
    const struct {
        const char* szCase;
        drtool::TimeGrid grid;
        size_t nBuckets;                 // after counting
        std::array<Buckets, 5> arrWant;  // tcp-in, udp-in, tcp-out, udp-out, udp-view
    } cases[] = {
        {"plot's, 1 s from the start, grown to 15.5 s",
         drtool::GridFromStart(rec, 1000),
         16,
         {Buckets{{3, 1}}, Buckets{{0, 3}}, Buckets{{1, 1}}, Buckets{{15, 1}}, Buckets{{9, 1}}}},
        {"the page's, 0.1 s on the clock",
         drtool::GridOver(nStart, nStart + 10000, 240),
         101,
         {Buckets{{30, 1}}, Buckets{{0, 2}, {9, 1}}, Buckets{{10, 1}}, Buckets{{100, 1}},
          Buckets{{99, 1}}}},
        {"0.5 s from a quarter past",
         grid(nStart + 250, 500, 20),
         20,
         {Buckets{{5, 1}}, Buckets{{0, 2}, {1, 1}}, Buckets{{1, 1}}, Buckets{{19, 1}},
          Buckets{{19, 1}}}},
        {"two days from midnight",
         grid(drtool::LocalMs(20261221, 0), 2 * kDay, 1),
         1,
         {Buckets{{0, 1}}, Buckets{{0, 3}}, Buckets{{0, 1}}, Buckets{{0, 1}}, Buckets{{0, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        drtool::TimeGrid g = c.grid;
        const auto arrCounts = drtool::CountOnGrid(rec, g);
        EXPECT_EQ(g.nBuckets, c.nBuckets);
        for (size_t k = 0; k < 5; ++k) {
            ASSERT_EQ(arrCounts[k].size(), c.nBuckets) << "kind " << k + 1;
            Buckets got;
            for (size_t b = 0; b < arrCounts[k].size(); ++b) {
                if (arrCounts[k][b] != 0) got.emplace_back(b, arrCounts[k][b]);
            }
            EXPECT_EQ(got, c.arrWant[k]) << "kind " << k + 1;
        }
    }
    EXPECT_THROW(drtool::GridFromStart(rec, 7000), drtool::Error);  // does not divide a day

    // A row that holds no time: the refusal names it, as every reader of the rows does.
    sqlite3* pDB = nullptr;
    ASSERT_EQ(sqlite3_open(strFile.c_str(), &pDB), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(pDB, "update 记录_TCP输出 set 存储时间 = 'x'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(pDB);
    drtool::Recording damaged(strFile);
    drtool::TimeGrid g = drtool::GridFromStart(damaged, 1000);
    try {
        drtool::CountOnGrid(damaged, g);
        ADD_FAILURE() << "counted a row without a time";
    } catch (const drtool::Error& e) {
        EXPECT_NE(std::string(e.what()).find("table 记录_TCP输出 row 1: 存储时间 holds"),
                  std::string::npos)
            << e.what();
    }
}

// Three hosts of one training, relays between A and B losing, doubling and reordering.
class Report : public hoststest::ThreeHosts {};

TEST_F(Report, ThePageShowsInfosCountsAndDeliverysFiguresAndLoadsNothing) {
    const hoststest::Training& t = *s_pTraining;
    const std::string strPage = s_pDir->file("report.html");
    const auto run =
        RunTool({"report", "A=" + t.strFileA, "B=" + t.strFileB, "C=" + t.strFileC, "-o", strPage});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = ReadFile(strPage);
    EXPECT_EQ(XmlError(strHtml), "");
    EXPECT_NE(strHtml.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                           "'none'; "),
              std::string::npos);

    const Browsed page = Browse(strPage);
    ASSERT_EQ(page.nExit, 0);
    EXPECT_EQ(page.vecConsole, std::vector<std::string>{});
    // The script ran: the policy lets it in by its hash.
    EXPECT_NE(page.strDom.find("data-script=\"ran\""), std::string::npos);

    // Each host's counts and bytes as info --json gives them.
    for (const auto& [strHost, strFile] :
         {std::pair{"A", t.strFileA}, {"B", t.strFileB}, {"C", t.strFileC}}) {
        const auto info = RunTool({"info", "--json", strFile});
        ASSERT_EQ(info.nExit, 0) << info.strErr;
        const json doc = json::parse(info.strOut);
        const std::string strSection = std::string("data-host=\"") + strHost + "\">\n<h2>What";
        for (const json& kind : doc["kinds"]) {
            const std::string strKind = "data-kind=\"" + kind["name"].get<std::string>() + "\"";
            EXPECT_EQ(CellOf(page.strDom, strKind + " data-what=\"count\"", strSection),
                      std::to_string(kind["messages"].get<int64_t>()))
                << strHost << " " << kind["name"];
            EXPECT_EQ(CellOf(page.strDom, strKind + " data-what=\"bytes\"", strSection),
                      std::to_string(kind["bytes"].get<int64_t>()))
                << strHost << " " << kind["name"];
        }
        EXPECT_EQ(CellOf(page.strDom, "data-kind=\"total\" data-what=\"count\"", strSection),
                  std::to_string(doc["messages"].get<int64_t>()));
    }

    // A and B's figures as delivery --json gives them, both ways: the relays lost, doubled and
    // held back messages, so none of these is zero by chance alone.
    const auto delivery = RunTool({"delivery", "--json", "A=" + t.strFileA, "B=" + t.strFileB});
    ASSERT_EQ(delivery.nExit, 0) << delivery.strErr;
    const json deliveryDoc = json::parse(delivery.strOut);
    size_t nCompared = 0;
    for (const json& dir : deliveryDoc["directions"]) {
        const std::string strRow = "data-from=\"" + dir["from"].get<std::string>() +
                                   "\" data-to=\"" + dir["to"].get<std::string>() +
                                   "\" data-pair=\"" + dir["pair"].get<std::string>() + "\"";
        const json& total = dir["total"];
        if (total["sent"] == 0) continue;
        ++nCompared;
        for (const char* szWhat : {"sent", "delivered", "lost", "duplicated", "reordered"}) {
            EXPECT_EQ(CellOf(page.strDom, std::string("data-what=\"") + szWhat + "\"", strRow),
                      std::to_string(total[szWhat].get<int64_t>()))
                << strRow << " " << szWhat;
        }
        char sz[32];
        std::snprintf(sz, sizeof sz, "%.6g", total["latency_ms"]["p50"].get<double>());
        EXPECT_EQ(CellOf(page.strDom, "data-what=\"p50\"", strRow), sz) << strRow;
    }
    EXPECT_EQ(nCompared, 2u);  // udp-out:udp-in both ways; the hosts send no TCP
    EXPECT_NE(page.strDom.find("When each host recorded"), std::string::npos);
    // Under two seconds of training: at most 240 buckets of 0.1 s.
    EXPECT_NE(page.strDom.find(">messages per second, over 0.1 s<"), std::string::npos);

    // The check of the console catches a request: the same page with an image from the
    // network logs the policy's refusal.
    std::string strLoading = strHtml;
    strLoading.replace(strLoading.find("<h1>"), 4,
                       "<img src=\"https://example.invalid/a.png\"/><h1>");
    std::ofstream(s_pDir->file("loading.html")) << strLoading;
    const Browsed loading = Browse(s_pDir->file("loading.html"));
    ASSERT_EQ(loading.vecConsole.size(), 1u);
    EXPECT_NE(loading.vecConsole[0].find("Content Security Policy"), std::string::npos);

    // Printed, the page takes A4 (210 x 297 mm, 595 x 842 pt; Chromium rounds to its pixels):
    // without the page's print style it would be Letter, 612 x 792.
    const std::string strPdf = s_pDir->file("report.pdf");
    {
        testsupport::TempDir profile("chromium");
        std::vector<std::string> vecArgs = ChromiumArgs(profile);
        vecArgs.insert(vecArgs.end(),
                       {"--no-pdf-header-footer", "--print-to-pdf=" + strPdf, "file://" + strPage});
        ASSERT_EQ(RunProgram("chromium", vecArgs, 120).nExit, 0);
    }
    const std::string strPdfText = ReadFile(strPdf);
    const std::regex box("/MediaBox *\\[0 0 ([0-9.]+) ([0-9.]+)\\]");
    size_t nPages = 0;
    for (auto it = std::sregex_iterator(strPdfText.begin(), strPdfText.end(), box);
         it != std::sregex_iterator(); ++it, ++nPages) {
        EXPECT_NEAR(std::stod((*it)[1].str()), 595.3, 1.0);
        EXPECT_NEAR(std::stod((*it)[2].str()), 841.9, 1.0);
    }
    EXPECT_GE(nPages, 2u);

    // The screenshot kept for people to look at: a PNG of 1280 by 800.
    std::filesystem::create_directories(ARTIFACTS_DIR);
    const std::string strShot = std::string(ARTIFACTS_DIR) + "/report.png";
    std::filesystem::remove(strShot);
    testsupport::TempDir profile("chromium");
    std::vector<std::string> vecArgs = ChromiumArgs(profile);
    vecArgs.insert(vecArgs.end(), {"--screenshot=" + strShot, "--window-size=1280,800",
                                   "--hide-scrollbars", "file://" + strPage});
    ASSERT_EQ(RunProgram("chromium", vecArgs, 120).nExit, 0);
    const std::string strPng = ReadFile(strShot);
    ASSERT_GE(strPng.size(), 24u);
    EXPECT_EQ(strPng.substr(1, 3), "PNG");
    auto be32 = [&](size_t n) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(strPng[n])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(strPng[n + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(strPng[n + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(strPng[n + 3]));
    };
    EXPECT_EQ(be32(16), 1280u);
    EXPECT_EQ(be32(20), 800u);
}

// One stored message of the test's layout Track: the command, two bytes, the altitude (i32).
std::string TrackBytes(int32_t nAlt) {
    std::string str(8 + 32, '\0');
    str[0] = 0x01, str[1] = 0x10;  // 0x1001, little-endian
    std::memcpy(&str[4], &nAlt, 4);
    return str;
}

TEST(ReportPage, TellsTheRatesAndFieldValuesWorkedOutByHandAndItsPointerReadsThem) {
    testsupport::TempDir dir("report");
    const std::string strFile = dir.file("rec.db");
    {
        // 2026-12-22 10:00:00.500 to 10:03:19.999: 200 buckets of a second from 10:00:00 (0.5 s
        // would take 400, more than 240), the first of them half in the training. One Track
        // message a second at .600 for the first ten, and three more in second 3: 13
        // messages, 40 stored bytes each.
        drtest::WrittenRecording rec(strFile, 77, 5, 20261222, 36000500, 36199999);
        const int32_t arrAlt[10] = {5, 40, 41, 90, 2, 3, 4, 60, 8, -7};
        for (int s = 0; s < 10; ++s) {
            rec.Add(1, 36000000 + s * 1000 + 600, TrackBytes(arrAlt[s]));
            if (s == 3) {
                for (int32_t n : {120, -30, 95}) rec.Add(1, 36003000 + 500, TrackBytes(n));
            }
        }
    }
    {
        // A system list holding markup, a control byte and a byte that is no UTF-8.
        testsupport::ReadBack rw(strFile, SQLITE_OPEN_READWRITE);
        rw.exec("update 记录_训练数据 set XDSysID = '1,2<b>&' || char(1) || cast(x'ff' as text)");
    }
    const std::string strCat = dir.file("cat.json");
    std::ofstream(strCat) << R"({"catalogue": 2, "messages": [{"command": "0x1001", "name":
        "Track", "size": 8, "fields": [{"name": "nCommand", "offset": 0, "type": "u16"},
        {"name": "alt", "offset": 4, "type": "i32"}]}]})";
    const std::string strPage = dir.file("page.html");
    const auto run =
        RunTool({"report", strFile, "-o", strPage, "--catalogue", strCat, "--field", "Track.alt"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = ReadFile(strPage);
    EXPECT_EQ(XmlError(strHtml), "");
    EXPECT_NE(strHtml.find("XD 1,2&lt;b&gt;&amp;\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);

    const Browsed page = Browse(strPage);
    EXPECT_EQ(page.vecConsole, std::vector<std::string>{});
    // The table of the field: 13 values, the first at 10:00:00.600 (5), the last at
    // 10:00:09.600 (-7).
    EXPECT_NE(page.strDom.find("<td>Track</td><td class=\"n\">13</td>"
                               "<td>2026-12-22 10:00:00.600</td><td class=\"n\">5</td>"
                               "<td>2026-12-22 10:00:09.600</td><td class=\"n\">-7</td>"),
              std::string::npos)
        << page.strDom;
    // The field's chart: the greatest value of second 3 is 120, the least -30.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(page.strDom, match,
                                  std::regex("data-name=\"Track\" data-values=\"([^\"]*)\"")));
    std::string strNone;
    for (int i = 10; i < 200; ++i) strNone += " -";
    EXPECT_EQ(match[1].str(), "5 40 41 120 2 3 4 60 8 -7" + strNone);
    ASSERT_TRUE(
        std::regex_search(page.strDom, match,
                          std::regex("data-name=\"Track \\(least\\)\" data-values=\"([^\"]*)\"")));
    EXPECT_EQ(match[1].str(), "5 40 41 -30 2 3 4 60 8 -7" + strNone);

    // Each chart as an SVG file of its own is one that rsvg-convert draws.
    size_t nCharts = 0;
    for (size_t nAt = strHtml.find("<svg "); nAt != std::string::npos;
         nAt = strHtml.find("<svg ", nAt + 1)) {
        const size_t nEnd = strHtml.find("</svg>", nAt) + 6;
        const std::string strSvg = dir.file("chart" + std::to_string(nCharts++) + ".svg");
        std::ofstream(strSvg) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              << strHtml.substr(nAt, nEnd - nAt);
        const auto drawn = RunProgram("rsvg-convert", {strSvg, "-o", strSvg + ".png"}, 60);
        EXPECT_EQ(drawn.nExit, 0) << strSvg << ": " << drawn.strErr;
    }
    EXPECT_EQ(nCharts, 2u);  // the rate and the field

    // The rate chart: second 3 holds four messages, so 4 a second there, and the pointer over
    // it reads the bucket's clock time and that rate; after the tenth second none. The first
    // bucket's one message came in the half second of it that the training covers: 2 a
    // second.
    const Browsed hover = Browse(HoverPage(strPage, {0, 3, 9, 199}, 200));
    EXPECT_EQ(hover.vecConsole, std::vector<std::string>{});
    for (const char* sz :
         {"data-tip-0=\"10:00:00   tcp-in: 2\"", "data-tip-3=\"10:00:03   tcp-in: 4\"",
          "data-tip-9=\"10:00:09   tcp-in: 1\"", "data-tip-199=\"10:03:19   tcp-in: 0\""}) {
        EXPECT_NE(hover.strDom.find(sz), std::string::npos)
            << sz << " in " << hover.strDom.substr(0, 400);
    }
}

// The page's details: the commands most messages first, ties in the order of the kinds and
// the numbers; a host's name cut at a character, not inside one (a CJK character is 3 bytes:
// 200 bytes hold 66 of them); the pointer's readout of a bucket that ends at .005 keeps the
// zeros of its milliseconds.
TEST(ReportPage, OrdersCommandsCutsAtACharacterAndPadsMilliseconds) {
    testsupport::TempDir dir("report-details");
    const std::string strFile = dir.file("rec.db");
    // 10:00:00.000 to 10:05:00.005: 1 s buckets would be 301, so 151 of 2 s, the last one
    // ending where the data does.
    const int64_t nStart = 36000000;
    {
        drtest::WrittenRecording rec(strFile, 7, 1, 20261222, nStart, nStart + 300005);
        auto add = [&](int nKind, uint16_t nCommand, int nTimes) {
            std::string str(20, 'x');
            std::memcpy(&str[0], &nCommand, 2);
            for (int i = 0; i < nTimes; ++i) rec.Add(nKind, nStart + 1000 * i, str);
        };
        add(2, 0x2002, 1);
        add(2, 0x2001, 3);
        add(1, 0x1001, 1);
        add(1, 0x1003, 3);
    }
    std::string strHost;
    for (int i = 0; i < 100; ++i) strHost += "\xE4\xB8\xAD";  // U+4E2D, 3 bytes
    const std::string strPage = dir.file("page.html");
    const auto run = RunTool({"report", strHost + "=" + strFile, "-o", strPage});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = ReadFile(strPage);
    EXPECT_EQ(XmlError(strHtml), "");

    const size_t nTable = strHtml.find("<table class=\"commands\">");
    ASSERT_NE(nTable, std::string::npos);
    const std::string strTable = strHtml.substr(nTable, strHtml.find("</table>", nTable) - nTable);
    std::vector<std::string> vecRows;
    const std::regex row("<tr><td>([a-z-]+)</td><td>(0x[0-9a-f]+)</td>");
    for (std::sregex_iterator it(strTable.begin(), strTable.end(), row), end; it != end; ++it) {
        vecRows.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(vecRows, (std::vector<std::string>{"tcp-in 0x1003", "udp-in 0x2001", "tcp-in 0x1001",
                                                 "udp-in 0x2002"}));

    std::string strCut;
    for (int i = 0; i < 66; ++i) strCut += "\xE4\xB8\xAD";
    EXPECT_NE(strHtml.find("<tr data-host=\"" + strCut + "...\">"), std::string::npos);

    // 150 whole buckets and 5 ms of one more: three quarters into bucket 150 of 150 lies in it.
    const Browsed hover = Browse(HoverPage(strPage, {0, 150}, 150));
    EXPECT_EQ(hover.vecConsole, std::vector<std::string>{});
    for (const char* sz : {"data-tip-0=\"10:00:00 to 10:00:02   ",
                           "data-tip-150=\"10:05:00 to "
                           "10:05:00.005   "}) {
        EXPECT_NE(hover.strDom.find(sz), std::string::npos)
            << sz << " in " << hover.strDom.substr(0, 400);
    }
}

TEST(ReportPage, StaysWithinItsBoundForALongTrainingOfManyCommands) {
    testsupport::TempDir dir("report");
    const std::string strFile = dir.file("long.db");
    // 01:00 to 20:55, 19 h 55 min: 240 buckets of 5 min (2 min would take 598). Each kind a
    // message in each bucket, each of them a command of its own: 1200 commands.
    const int64_t nStart = 3600000, nSpan = 71700000;
    {
        drtest::WrittenRecording rec(strFile, 78, 5, 20261222, nStart, nStart + nSpan);
        for (int i = 0; i < 240; ++i) {
            std::string str(200, 'x');
            const auto nCommand = static_cast<uint16_t>(0x2000 + i);
            std::memcpy(&str[0], &nCommand, 2);
            for (int nKind = 1; nKind <= 5; ++nKind) {
                rec.Add(nKind, nStart + static_cast<int64_t>(i) * 300000 + 1000 * nKind, str);
            }
        }
    }
    const std::string strPage = dir.file("page.html");
    // A host's name with markup and a control character, in tables and charts alike.
    const auto run = RunTool({"report", "x\x01<y>=" + strFile, "-o", strPage});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = ReadFile(strPage);
    EXPECT_EQ(XmlError(strHtml), "");
    EXPECT_NE(strHtml.find("Messages of x\xEF\xBF\xBD&lt;y&gt; by kind"), std::string::npos);
    // The bound the manual states for a sound file of one host: 25 KB and 45 KB a host.
    EXPECT_LE(strHtml.size(), 70u * 1024);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(strHtml, match, std::regex("data-bucket=\"([0-9]+)\"")));
    EXPECT_EQ(match[1].str(), "300000");
    ASSERT_TRUE(std::regex_search(strHtml, match, std::regex("data-n=\"([0-9]+)\"")));
    EXPECT_EQ(match[1].str(), "240");
    EXPECT_NE(strHtml.find(">messages per second, over 5 min<"), std::string::npos);
    // 50 rows of commands, then the other 1150 in one, a message each.
    EXPECT_NE(strHtml.find("<td>1150 more</td><td>-</td><td class=\"n\">1150</td>"),
              std::string::npos);
}

TEST(ReportPage, GivesWhatCheckFindsAndNothingOfASoundFile) {
    testsupport::TempDir dir("report");
    const std::string strFile = dir.file("rec.db"), strSound = dir.file("sound.db");
    {
        // A payload longer than the recorder ever stores, and a stamp back by a minute.
        drtest::WrittenRecording rec(strFile, 80, 5, 20261222, 36000000, 36100000);
        rec.Add(2, 36050000, std::string(2000, '\x01'));
        rec.Add(2, 36050100, std::string(40, '\x01'));
        rec.Add(2, 35990000, std::string(40, '\x01'));
        drtest::WrittenRecording sound(strSound, 80, 5, 20261222, 36000000, 36100000);
        sound.Add(2, 36050000, std::string(40, '\x01'));
    }
    const auto check = RunTool({"check", "--json", strFile});
    ASSERT_EQ(check.nExit, 1) << check.strErr;
    std::vector<std::string> vecExpected;
    const json doc = json::parse(check.strOut);
    for (const json& finding : doc[0]["findings"]) {
        std::string str = finding["table"].is_null() ? "" : finding["table"].get<std::string>();
        if (!finding["row"].is_null())
            str += " row " + std::to_string(finding["row"].get<int64_t>());
        vecExpected.push_back((str.empty() ? "" : str + ": ") + finding["text"].get<std::string>());
    }
    ASSERT_EQ(vecExpected.size(), 3u) << check.strOut;

    const std::string strPage = dir.file("page.html");
    const auto run = RunTool({"report", "A=" + strFile, "B=" + strSound, "-o", strPage});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = ReadFile(strPage);
    EXPECT_EQ(XmlError(strHtml), "");
    const Browsed page = Browse(strPage);
    EXPECT_EQ(page.vecConsole, std::vector<std::string>{});
    std::vector<std::string> vecShown;
    const std::regex item("<li class=\"finding\">([^<]*)</li>");
    for (auto it = std::sregex_iterator(page.strDom.begin(), page.strDom.end(), item);
         it != std::sregex_iterator(); ++it) {
        vecShown.push_back((*it)[1].str());
    }
    // The DOM gives the text unescaped but for &, < and >; check's texts hold none of them.
    EXPECT_EQ(vecShown, vecExpected);
    EXPECT_NE(page.strDom.find("<h3>A: " + std::to_string(vecExpected.size()) + " findings</h3>"),
              std::string::npos);
    EXPECT_EQ(page.strDom.find("<h3>B:"), std::string::npos);
}

TEST(ReportPage, RefusesAFieldWithoutACatalogueAndWritesNothing) {
    testsupport::TempDir dir("report");
    const std::string strFile = dir.file("rec.db");
    { drtest::WrittenRecording rec(strFile, 79, 5, 20261222, 36000000, 36009999); }
    const hoststest::ToolCase cases[] = {
        {"a field without a catalogue",
         {strFile, "-o", dir.file("a.html"), "--field", "alt"},
         2,
         "drtool: --field needs --catalogue"},
        {"no such file", {dir.file("none.db"), "-o", dir.file("a.html")}, 1, "drtool: "},
        // A mistake of the command line, as for every verb.
        {"the output is the input", {strFile, "-o", strFile}, 2, "drtool: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> vecArgs = {"report"};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        const auto run = RunTool(vecArgs);
        EXPECT_EQ(run.nExit, c.nExit) << c.szCase << ": " << run.strErr;
        EXPECT_EQ(run.strErr.rfind(c.strErr, 0), 0u) << c.szCase << ": " << run.strErr;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.html")));
}

}  // namespace
