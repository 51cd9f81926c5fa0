// What the drawings share: the round steps of an axis and the colours of the lines.
#include "write/svg.h"

#include <gtest/gtest.h>

#include <sstream>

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
