// What the drawings share: the round steps of an axis and the colours of the lines.
#include "write/svg.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "write/chart.h"

TEST(SvgTest, AxesTakeRoundStepsAndWidenToWholeOnes) {
    const struct {
        const char* szCase;
        double dLow, dHigh;
        int nTicks;
        double dStep, dFrom, dTo;
        std::vector<double> vecTicks;
    } cases[] = {
        // 1442.6 / 5 = 288.5 a step: 100 and 200 fall short, 500 covers it; 2981.3 widens
        // down to 5 * 500, 4423.9 up to 9 * 500.
        {"hundreds", 2981.3, 4423.9, 5, 500, 2500, 4500, {2500, 3000, 3500, 4000, 4500}},
        // 0.5 / 5 = 0.1 a step; -0.3 / 0.1 is -2.9999999999999996, so the axis starts at -3
        // steps, and three steps on from there the sum is -2.8e-17: the tick is zero all the
        // same.
        {"around zero", -0.3, 0.2, 5, 0.1, -0.3, 0.2, {-0.3, -0.2, -0.1, 0.0, 0.1, 0.2}},
        // 7.3 / 8 = 0.9125: 0.1, 0.2 and 0.5 fall short, 1 covers it.
        {"a ten", 0, 7.3, 8, 1, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // 1 / 5 = 0.2 exactly, from a rate plot's least axis.
        {"the least rate axis", 0, 1, 5, 0.2, 0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const drtool::Axis axis = drtool::RoundAxis(c.dLow, c.dHigh, c.nTicks);
        EXPECT_DOUBLE_EQ(axis.dStep, c.dStep);
        EXPECT_DOUBLE_EQ(axis.dLow, c.dFrom);
        EXPECT_DOUBLE_EQ(axis.dHigh, c.dTo);
        ASSERT_EQ(axis.vecTicks.size(), c.vecTicks.size());
        for (size_t i = 0; i < c.vecTicks.size(); ++i) {
            EXPECT_NEAR(axis.vecTicks[i], c.vecTicks[i], 1e-12) << i;
        }
        for (double d : axis.vecTicks) {
            if (std::abs(d) < 1e-12) {
                EXPECT_EQ(d, 0.0) << "a zero tick off by a rounding error";
            }
        }
    }
    // From a start that is no round number, one tick past the end within half a step.
    EXPECT_EQ(drtool::TicksFrom(0, 2.4, 1), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(drtool::TicksFrom(0, 2.6, 1), (std::vector<double>{0, 1, 2, 3}));
}

TEST(SvgTest, KindsKeepTheirColoursAndSeriesTakeThemInTurn) {
    const char* const kKinds[5] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
    for (int k = 1; k <= 5; ++k) EXPECT_STREQ(drtool::KindColour(k), kKinds[k - 1]) << k;
    EXPECT_STREQ(drtool::SeriesColour(1), "#d62728");
    EXPECT_STREQ(drtool::SeriesColour(5), "#8c564b");
    EXPECT_STREQ(drtool::SeriesColour(6), drtool::SeriesColour(0));
}

TEST(SvgTest, GridLinesLieAtTheTicksToATenth) {
    std::ostringstream svg;
    drtool::GridRows(svg, {54.0, 177.333}, 80, 790);
    drtool::GridColumns(svg, {80.04}, 50, 420);
    EXPECT_EQ(svg.str(),
              "<line x1=\"80\" y1=\"54.0\" x2=\"790\" y2=\"54.0\"/>\n"
              "<line x1=\"80\" y1=\"177.3\" x2=\"790\" y2=\"177.3\"/>\n"
              "<line x1=\"80.0\" y1=\"50\" x2=\"80.0\" y2=\"420\"/>\n");
}

// A page's chart over three buckets of a second: a line whose data runs from 0.5 s to 2.1 s
// has each point at the middle of the part of its bucket it covers (0.75, 1.5 and 2.05 s),
// a line without its own span at the middle of each bucket.
TEST(SvgTest, ChartPointsStandAtTheMiddleOfWhatTheirLineCovers) {
    drtool::TimeChart chart;
    chart.nFromMs = 0, chart.nToMs = 3000, chart.nBucketMs = 1000;
    chart.vecSeries.push_back({"part", "#000", {1, 2, 3}, {}, 500, 2100});
    chart.vecSeries.push_back({"whole", "#000", {1, 2, 3}, {}});
    std::ostringstream out;
    drtool::WriteTimeChart(out, chart);
    const std::string str = out.str();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(str, match,
                                  std::regex("data-left=\"([^\"]*)\" data-width=\"([^\"]*)\"")));
    const double dLeft = std::stod(match[1].str()), dWidth = std::stod(match[2].str());
    const struct {
        const char* szName;
        std::vector<double> vecMiddleMs;
    } cases[] = {{"part", {750, 1500, 2050}}, {"whole", {500, 1500, 2500}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(std::regex_search(
            str, match,
            std::regex(std::string("data-name=\"") + c.szName + "\"[^>]* points=\"([^\"]*)\"")))
            << c.szName;
        std::istringstream points(match[1].str());
        std::vector<double> vecX;
        for (std::string strPoint; points >> strPoint;) {
            vecX.push_back(std::stod(strPoint.substr(0, strPoint.find(','))));
        }
        ASSERT_EQ(vecX.size(), c.vecMiddleMs.size()) << c.szName;
        for (size_t b = 0; b < vecX.size(); ++b) {
            EXPECT_NEAR(vecX[b], dLeft + dWidth * c.vecMiddleMs[b] / 3000, 0.1)
                << c.szName << " bucket " << b;
        }
    }
}
