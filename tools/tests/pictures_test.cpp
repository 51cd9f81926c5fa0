// What a reader sees of drtool's pictures: every drawing of plot, plot --field, delivery --plot
// and the review page, with long host and message names, rendered by rsvg-convert and laid out
// by headless Chromium. Nothing is cut at a drawing's edge, every text lies inside its drawing,
// the catalogue's unit names the value axis, and a host's rate is over its own data.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exported_fixture.h"
#include "written_fixture.h"

namespace {

using drtest::RunProgram;
using drtest::RunTool;

std::string Slurp(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages a host sends, udp-out 0x4001 with a sequence number and a double at offset 8,
// and what it receives.
std::string Stored(int nSeq, double dValue) {
    std::string str(16 + 32, 'k');
    str[0] = 0x01, str[1] = 0x40, str[2] = static_cast<char>(nSeq), str[3] = 0;
    std::memcpy(&str[8], &dValue, sizeof dValue);
    return str;
}

// Two hosts of one training, 100 messages a second each way: A from 10:00:00.000 for 2 s, B
// from 10:00:00.250; each value climbs from 3000 to 4000.
struct TwoHosts {
    testsupport::TempDir dir{"pictures"};
    std::string strA = dir.file("a.db"), strB = dir.file("b.db"), strCat = dir.file("cat.json");
    static constexpr int64_t kStart = 36000000;
    TwoHosts() {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, kStart, kStart + 2000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, kStart + 250, kStart + 2000);
        for (int i = 0; i < 200; ++i) {
            const double d = 3000.0 + 5.0 * i;
            a.Add(4, kStart + 10 * i, Stored(i, d));
            // TCP output that B never receives: not matched, so not drawn.
            if (i % 50 == 0) a.Add(3, kStart + 10 * i + 1, Stored(i, d));
            if (10 * i >= 250) {
                b.Add(2, kStart + 10 * i + 3, Stored(i, d));
                b.Add(4, kStart + 10 * i + 5, Stored(i + 100, d + 1));
                a.Add(2, kStart + 10 * i + 8, Stored(i + 100, d + 1));
            }
        }
        std::ofstream(strCat) << R"({"messages": [{"command": "0x4001",
            "name": "OwnshipStateOfTheSimulatorsFlightModel", "size": 16,
            "fields": [{"name": "alt", "offset": 8, "type": "f64", "unit": "m"}]}]})";
    }
};

// A PNG as rows of RGBA pixels, by libpng.
struct Image {
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<uint8_t> vecPixels;
    bool White(uint32_t x, uint32_t y) const {
        const uint8_t* p = &vecPixels[(static_cast<size_t>(y) * nWidth + x) * 4];
        return p[0] > 250 && p[1] > 250 && p[2] > 250;
    }
};
Image ReadPng(const std::string& strPath) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    Image image;
    if (png_image_begin_read_from_file(&png, strPath.c_str()) == 0) return image;
    png.format = PNG_FORMAT_RGBA;
    image.vecPixels.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, image.vecPixels.data(), 0, nullptr) == 0) {
        image.vecPixels.clear();
        return image;
    }
    image.nWidth = png.width, image.nHeight = png.height;
    return image;
}

// How many pixels of the drawing's outermost ring are not white: ink there is a text or a line
// that goes on past the edge.
int InkAtTheEdge(const Image& image) {
    int nInk = 0;
    for (uint32_t x = 0; x < image.nWidth; ++x) {
        nInk += image.White(x, 0) ? 0 : 1;
        nInk += image.White(x, image.nHeight - 1) ? 0 : 1;
    }
    for (uint32_t y = 0; y < image.nHeight; ++y) {
        nInk += image.White(0, y) ? 0 : 1;
        nInk += image.White(image.nWidth - 1, y) ? 0 : 1;
    }
    return nInk;
}

// Every <svg>...</svg> of a page.
std::vector<std::string> Drawings(const std::string& strPage) {
    std::vector<std::string> vec;
    for (size_t n = strPage.find("<svg"); n != std::string::npos; n = strPage.find("<svg", n)) {
        const size_t nEnd = strPage.find("</svg>", n) + 6;
        vec.push_back(strPage.substr(n, nEnd - n));
        n = nEnd;
    }
    return vec;
}

// The attribute of the body that the measuring script set.
std::string BodyData(const std::string& strDom, const std::string& strName) {
    std::smatch match;
    if (!std::regex_search(strDom, match, std::regex(" data-" + strName + "=\"([^\"]*)\""))) {
        return "(none)";
    }
    return match[1].str();
}

TEST(Pictures, NoTextIsCutAndEachAxisSaysWhatItShows) {
    const TwoHosts hosts;
    const std::string strHostA = "instructor_station_of_the_bridge",
                      strHostB = "visual_system_of_the_dome";
    auto out = [&](const char* szName) { return hosts.dir.file(szName); };
    const drtest::ToolRun rate = RunTool({"plot", hosts.strA, "-o", out("rate.svg")});
    ASSERT_EQ(rate.nExit, 0) << rate.strErr;
    EXPECT_EQ(rate.strErr,
              "3 lines of messages per second, over 1 s, written to " + out("rate.svg") + "\n");
    const drtest::ToolRun field = RunTool({"plot", hosts.strA, "--catalogue", hosts.strCat,
                                           "--field", "alt", "-o", out("field.svg")});
    ASSERT_EQ(field.nExit, 0) << field.strErr;
    const drtest::ToolRun delivery =
        RunTool({"delivery", strHostA + "=" + hosts.strA, strHostB + "=" + hosts.strB, "--plot",
                 out("delivery.svg")});
    ASSERT_EQ(delivery.nExit, 0) << delivery.strErr;
    const drtest::ToolRun report =
        RunTool({"report", strHostA + "=" + hosts.strA, strHostB + "=" + hosts.strB, "--catalogue",
                 hosts.strCat, "--field", "alt", "-o", out("page.html")});
    ASSERT_EQ(report.nExit, 0) << report.strErr;
    EXPECT_EQ(report.strErr,
              "the page of 2 hosts' recordings written to " + out("page.html") + "\n");
    const std::string strPage = Slurp(out("page.html"));

    // Each drawing rendered by rsvg-convert on white: no ink on its outermost ring of pixels.
    std::vector<std::pair<std::string, std::string>> vecDrawings;  // (name, SVG text)
    for (const char* sz : {"rate.svg", "field.svg", "delivery.svg"}) {
        vecDrawings.emplace_back(sz, Slurp(out(sz)));
    }
    const std::vector<std::string> vecPageDrawings = Drawings(strPage);
    ASSERT_EQ(vecPageDrawings.size(), 5u);  // two hosts' kinds, lanes, hosts, the field
    for (size_t i = 0; i < vecPageDrawings.size(); ++i) {
        vecDrawings.emplace_back("page drawing " + std::to_string(i), vecPageDrawings[i]);
    }
    for (size_t i = 0; i < vecDrawings.size(); ++i) {
        SCOPED_TRACE(vecDrawings[i].first);
        const std::string strSvg = out(("drawing" + std::to_string(i) + ".svg").c_str());
        std::ofstream(strSvg) << vecDrawings[i].second;
        const drtest::ToolRun drawn =
            RunProgram("rsvg-convert", {"-b", "white", strSvg, "-o", strSvg + ".png"}, 60);
        ASSERT_EQ(drawn.nExit, 0) << drawn.strErr;
        const Image image = ReadPng(strSvg + ".png");
        ASSERT_GT(image.nWidth, 0u);
        EXPECT_EQ(InkAtTheEdge(image), 0);
    }

    // Value axes: in the catalogue's unit, and delivery's with round steps, not its ends alone.
    EXPECT_NE(Slurp(out("field.svg")).find("rotate(-90)\" text-anchor=\"middle\">m</text>"),
              std::string::npos);
    EXPECT_NE(vecPageDrawings[4].find("rotate(-90)\" text-anchor=\"middle\">m</text>"),
              std::string::npos);
    const std::string strDelivery = Slurp(out("delivery.svg"));
    const std::string strLatency = strDelivery.substr(
        strDelivery.find("<g class=\"latency\">"),
        strDelivery.find("<g class=\"losses\">") - strDelivery.find("<g class=\"latency\">"));
    auto count = [](const std::string& str, const std::string& strWhat) {
        size_t n = 0;
        for (size_t at = str.find(strWhat); at != std::string::npos; at = str.find(strWhat, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(strDelivery, "stroke-width=\"3\""), 2u);     // UDP both ways: the legend
    EXPECT_GE(count(strLatency, "text-anchor=\"end\""), 3u);     // value labels
    EXPECT_GE(count(strLatency, "text-anchor=\"middle\""), 4u);  // time labels and its title

    // B recorded from 0.25 s on: its 0.1 s buckets before have no rate, the one it covers half
    // of has its own 100 a second (5 messages in 50 ms), as every whole one has.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        strPage, match, std::regex("data-name=\"" + strHostB + "\" data-values=\"([^\"]*)\"")));
    std::istringstream values(match[1].str());
    std::vector<std::string> vecValues{std::istream_iterator<std::string>(values), {}};
    ASSERT_GE(vecValues.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(vecValues.begin(), vecValues.begin() + 4),
              (std::vector<std::string>{"-", "-", "200", "200"}));
    // Both hosts end at 2 s, 1 ms into the last bucket, which holds no message: that bucket
    // takes the one before in, 20 messages over 101 ms (no fall to 0, no spike), its point at
    // the end of the time axis.
    const std::string strHostsChart = vecPageDrawings[3];
    ASSERT_TRUE(std::regex_search(strHostsChart, match,
                                  std::regex("data-left=\"([^\"]*)\" data-width=\"([^\"]*)\"")));
    const double dAxisEnd = std::stod(match[1].str()) + std::stod(match[2].str());
    for (const std::string& strHost : {strHostA, strHostB}) {
        SCOPED_TRACE(strHost);
        ASSERT_TRUE(
            std::regex_search(strHostsChart, match,
                              std::regex("data-name=\"" + strHost +
                                         "\" data-values=\"([^\"]*)\".* points=\"([^\"]*)\"")));
        const std::string strValues = match[1].str(), strPoints = match[2].str();
        EXPECT_EQ(strValues.substr(strValues.rfind(' ', strValues.size() - 8)), " 200 198.02");
        const std::string strLast = strPoints.substr(strPoints.rfind(' ') + 1);
        EXPECT_NEAR(std::stod(strLast.substr(0, strLast.find(','))), dAxisEnd, 0.1);
    }

    // Chromium lays it all out: the page as it is but for its policy, the three drawings in it
    // too, on a narrow screen; a script finds every text that reaches out of its drawing and
    // whether the catalogue's "(--catalogue)" broke across lines.
    std::string strMeasured = strPage;
    strMeasured.erase(strMeasured.find("<meta http-equiv=\"Content-Security-Policy\""),
                      strMeasured.find('>', strMeasured.find("Content-Security-Policy")) + 1 -
                          strMeasured.find("<meta http-equiv=\"Content-Security-Policy\""));
    std::string strInserted;
    for (const char* sz : {"rate.svg", "field.svg", "delivery.svg"}) {
        const std::string strSvg = Slurp(out(sz));
        strInserted += strSvg.substr(strSvg.find("<svg"));
    }
    strInserted += R"(<script>
(function () {
  var texts = 0, cut = [];
  var svgs = document.querySelectorAll('svg');
  for (var i = 0; i < svgs.length; ++i) {
    var box = svgs[i].getBoundingClientRect();
    var list = svgs[i].querySelectorAll('text');
    for (var j = 0; j < list.length; ++j) {
      var r = list[j].getBoundingClientRect();
      if (r.width === 0) continue;
      ++texts;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 ||
          r.bottom > box.bottom + 0.5) cut.push(list[j].textContent);
    }
  }
  var span = document.querySelector('.nowrap');
  document.body.setAttribute('data-texts', texts);
  document.body.setAttribute('data-cut', cut.join(' | '));
  document.body.setAttribute('data-from-lines', span ? span.getClientRects().length : -1);
})();
</script>
)";
    strMeasured.insert(strMeasured.rfind("</body>"), strInserted);
    std::ofstream(out("measured.html")) << strMeasured;
    testsupport::TempDir profile("chromium");
    const drtest::ToolRun browsed = RunProgram(
        "chromium",
        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile.path().string(), "--window-size=480,900", "--dump-dom",
         "file://" + std::filesystem::absolute(out("measured.html")).string()},
        120);
    ASSERT_EQ(browsed.nExit, 0) << browsed.strErr;
    EXPECT_GT(std::stoi(BodyData(browsed.strOut, "texts")), 100);
    EXPECT_EQ(BodyData(browsed.strOut, "cut"), "");
    EXPECT_EQ(BodyData(browsed.strOut, "from-lines"), "1");
}

}  // namespace
