// The debrief console's player, under a made-up clock: its schedule after pauses, seeks and new
// speeds, the keys a terminal sends, the control port's commands and answers, the bookmarks file.
#include "read/player.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "control_fixture.h"
#include "read/bookmarks.h"
#include "read/console.h"
#include "read/debrief.h"
#include "read/replay.h"
#include "test_support.h"
#include "written_fixture.h"

namespace {

using drtool::PlayerClock;
using std::chrono::milliseconds;

// Messages at the given milliseconds of one day, each payload naming its place.
class ListTape : public drtool::Tape {
  public:
    explicit ListTape(std::vector<int64_t> vecMs) {
        for (size_t i = 0; i < vecMs.size(); ++i) {
            drtool::Message msg;
            msg.nKind = 2;
            msg.nDate = 20261222;
            msg.nTimeMs = 36000000 + vecMs[i];
            msg.strPayload = "m" + std::to_string(i);
            m_vecMessages.push_back(msg);
        }
    }
    size_t Size() const override { return m_vecMessages.size(); }
    int64_t At(size_t i) const override { return m_vecMessages[i].At(); }
    const drtool::Message& Read(size_t i) override { return m_vecMessages[i]; }
    // The point of a millisecond of the tape's day, as At gives it.
    static int64_t Point(int64_t nMs) { return drtool::LocalMs(20261222, 36000000 + nMs); }

  private:
    std::vector<drtool::Message> m_vecMessages;
};

const PlayerClock::time_point kT0 = PlayerClock::time_point{} + std::chrono::hours(1);
PlayerClock::time_point T(double dMs) {
    return kT0 + std::chrono::duration_cast<PlayerClock::duration>(
                     std::chrono::duration<double, std::milli>(dMs));
}
double Ms(PlayerClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - kT0).count();
}

// Takes every message due up to `until`, each at its due time as a caller waking on time would:
// (payload, when) in order.
std::vector<std::pair<std::string, double>> PlayUntil(drtool::Player& player, double dUntilMs) {
    std::vector<std::pair<std::string, double>> vec;
    while (const auto due = player.Due()) {
        if (Ms(*due) > dUntilMs) break;
        const drtool::Message* p = player.Take(*due);
        if (p == nullptr) {
            ADD_FAILURE() << "nothing taken at its due time " << Ms(*due);
            break;
        }
        vec.emplace_back(p->strPayload, Ms(*due));
    }
    return vec;
}

TEST(Player, KeepsTheRecordedSpacingDividedByTheSpeedWithItsCuts) {
    // A clock set back by 200 ms before the fourth message: no silence.
    const std::vector<int64_t> vecMs = {0, 100, 400, 200, 1200, 61200};
    const struct {
        double dSpeed;
        std::optional<double> dMaxGapS;
        double dMaxWaitS;
        std::vector<double> vecDueMs;
    } cases[] = {
        {1.0, std::nullopt, 60.0, {0, 100, 400, 400, 1400, 61400}},
        {4.0, std::nullopt, 60.0, {0, 25, 100, 100, 350, 15350}},
        {0.5, std::nullopt, 60.0, {0, 200, 800, 800, 2800, 62800}},  // the last wait cut to 60 s
        {1.0, 0.5, 60.0, {0, 100, 400, 400, 900, 1400}},
        {2.0, std::nullopt, 0.1, {0, 50, 150, 150, 250, 350}},
        {0.0, std::nullopt, 60.0, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dSpeed);
        ListTape tape(vecMs);
        drtool::PlayerOptions options;
        options.dSpeed = c.dSpeed;
        options.dMaxGapS = c.dMaxGapS;
        options.dMaxWaitS = c.dMaxWaitS;
        drtool::Player player(tape, options, kT0);
        // Nothing before its time.
        ASSERT_NE(player.Take(kT0), nullptr);
        if (c.dSpeed > 0) {
            EXPECT_EQ(player.Take(T(c.vecDueMs[1] - 0.001)), nullptr);
        }
        const auto vecGot = PlayUntil(player, 1e9);
        ASSERT_EQ(vecGot.size(), vecMs.size() - 1);
        for (size_t i = 1; i < vecMs.size(); ++i) {
            EXPECT_EQ(vecGot[i - 1].first, "m" + std::to_string(i));
            EXPECT_NEAR(vecGot[i - 1].second, c.vecDueMs[i], 1e-3) << "message " << i;
        }
        EXPECT_TRUE(player.Ended());
        EXPECT_FALSE(player.Due());
        EXPECT_EQ(player.State(T(1e9)).nPlayed, static_cast<int64_t>(vecMs.size()));
    }
}

// The longest wait is from 0 to a day and the longest gap 0 or more; anything else, NaN too,
// is refused as the player is made. A wait of a day is taken: two messages two days apart
// then play a day apart, as a day in nanoseconds past the clock's time still fits in int64.
TEST(Player, TakesAWaitOfADayAtMostAndAGapOfZeroOrMore) {
    ListTape tape({0, 2 * 86400000LL});
    const struct {
        double dMaxWaitS;
        std::optional<double> dMaxGapS;
        bool bTaken;
    } cases[] = {
        {drtool::kLongestMaxWaitS, std::nullopt, true},
        {0.0, 0.0, true},
        {drtool::kLongestMaxWaitS + 0.001, std::nullopt, false},
        {HUGE_VAL, std::nullopt, false},
        {-0.001, std::nullopt, false},
        {std::nan(""), std::nullopt, false},
        {60.0, -0.001, false},
        {60.0, std::nan(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dMaxWaitS) + " " + std::to_string(c.dMaxGapS.value_or(1)));
        drtool::PlayerOptions options;
        options.dMaxWaitS = c.dMaxWaitS;
        options.dMaxGapS = c.dMaxGapS;
        if (!c.bTaken) {
            EXPECT_THROW(drtool::Player(tape, options, kT0).Due(), drtool::BadValue);
            continue;
        }
        drtool::Player player(tape, options, kT0);
        ASSERT_NE(player.Take(kT0), nullptr);
        EXPECT_NEAR(Ms(*player.Due()), c.dMaxGapS ? 0 : 86400000, 1e-3);
    }
}

// A caller that wakes late gets what is due at once, and the schedule after it is unmoved.
TEST(Player, ALateCallerCatchesUpWithoutMovingTheSchedule) {
    ListTape tape({0, 100, 200, 300});
    drtool::Player player(tape, {}, kT0);
    ASSERT_NE(player.Take(kT0), nullptr);
    std::vector<std::string> vecLate;
    while (const drtool::Message* p = player.Take(T(250))) vecLate.push_back(p->strPayload);
    EXPECT_EQ(vecLate, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_NEAR(Ms(*player.Due()), 300, 1e-3);
}

TEST(Player, APauseStopsTheClockAndTheResumeKeepsTheSpacingFromThere) {
    ListTape tape({0, 1000, 2000});
    drtool::Player player(tape, {}, kT0);
    ASSERT_NE(player.Take(kT0), nullptr);
    player.Pause(T(400));
    EXPECT_FALSE(player.Due());
    // However long the pause, nothing goes out in it, and the clock stands.
    EXPECT_EQ(player.Take(T(10000)), nullptr);
    EXPECT_TRUE(player.State(T(10000)).bPaused);
    EXPECT_EQ(player.State(T(10000)).nAt, ListTape::Point(400));
    player.Resume(T(10000));
    // The 600 ms left of the silence, not a burst for the time paused.
    EXPECT_EQ(player.Take(T(10599)), nullptr);
    const auto vecGot = PlayUntil(player, 1e9);
    ASSERT_EQ(vecGot.size(), 2u);
    EXPECT_NEAR(vecGot[0].second, 10600, 1e-3);
    EXPECT_NEAR(vecGot[1].second, 11600, 1e-3);
    // Toggle twice is a pause and a resume; a second pause or resume changes nothing.
    drtool::Player again(tape, {}, kT0);
    again.Toggle(T(0));
    again.Pause(T(5));
    EXPECT_TRUE(again.State(T(5)).bPaused);
    again.Toggle(T(50));
    again.Resume(T(60));
    EXPECT_NEAR(Ms(*again.Due()), 50, 1e-3);
}

TEST(Player, ASeekLandsOnTheFirstMessageAtOrAfterTheMomentAndWaitsFromIt) {
    // Two messages of one millisecond at 3000, and a clock set back after them.
    const std::vector<int64_t> vecMs = {0, 1000, 3000, 3000, 2500, 5000};
    const struct {
        const char* szWhat;
        bool bRelative;
        int64_t nMs;          // the point sought, or how far from the clock's 1500
        const char* szFirst;  // the first message after the seek
        double dDueMs;        // when, seeking at 10000
        int64_t nClockMs;     // what the clock reads after the seek
    } cases[] = {
        {"to a message's moment", false, 1000, "m1", 10000, 1000},
        {"between messages", false, 2000, "m2", 11000, 2000},
        {"into a millisecond of two", false, 3000, "m2", 10000, 3000},
        // The clock set back: the latest time so far, 3000, is past 2600.
        {"past a clock set back", false, 2600, "m2", 10400, 2600},
        {"before the first", false, -5000, "m0", 10000, 0},
        {"past the last", false, 99000, "m5", 10000, 5000},
        {"on by 1 s", true, 1000, "m2", 10500, 2500},
        {"back by 1 s", true, -1000, "m1", 10500, 500},
        {"back by a minute", true, -60000, "m0", 10000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ListTape tape(vecMs);
        drtool::Player player(tape, {}, kT0);
        PlayUntil(player, 1000);
        // The clock at 1500 when the seek comes, at 10000 after a pause.
        player.Pause(T(1500));
        player.Resume(T(10000));
        if (c.bRelative) {
            player.SeekBy(c.nMs, T(10000));
        } else {
            player.SeekTo(ListTape::Point(c.nMs), T(10000));
        }
        EXPECT_EQ(player.State(T(10000)).nAt, ListTape::Point(c.nClockMs));
        const auto vecGot = PlayUntil(player, 1e9);
        ASSERT_FALSE(vecGot.empty());
        EXPECT_EQ(vecGot[0].first, c.szFirst);
        EXPECT_NEAR(vecGot[0].second, c.dDueMs, 1e-3);
    }
    // Paused stays paused, and the next step is the message sought.
    ListTape tape(vecMs);
    drtool::PlayerOptions options;
    options.bStartPaused = true;
    drtool::Player player(tape, options, kT0);
    player.SeekTo(ListTape::Point(2000), T(5));
    EXPECT_TRUE(player.State(T(5)).bPaused);
    EXPECT_FALSE(player.Due());
    const drtool::Message* p = player.Step(T(6));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->strPayload, "m2");
}

TEST(Player, ANewSpeedTakesTheRestOfTheSilenceAtIt) {
    const struct {
        const char* szWhat;
        void (*fnChange)(drtool::Player&, PlayerClock::time_point);
        double dSpeed, dDueMs;
    } cases[] = {
        {"speed 2", [](drtool::Player& p, auto t) { p.SetSpeed(2, t); }, 2, 750},
        {"faster", [](drtool::Player& p, auto t) { p.Faster(t); }, 2, 750},
        {"slower", [](drtool::Player& p, auto t) { p.Slower(t); }, 0.5, 1500},
        {"speed 0", [](drtool::Player& p, auto t) { p.SetSpeed(0, t); }, 0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ListTape tape({0, 1000, 1100});
        drtool::Player player(tape, {}, kT0);
        ASSERT_NE(player.Take(kT0), nullptr);
        c.fnChange(player, T(500));
        EXPECT_EQ(player.State(T(500)).dSpeed, c.dSpeed);
        EXPECT_EQ(player.State(T(500)).nAt, ListTape::Point(500));
        const auto vecGot = PlayUntil(player, 1e9);
        ASSERT_EQ(vecGot.size(), 2u);
        EXPECT_NEAR(vecGot[0].second, c.dDueMs, 1e-3);
        EXPECT_NEAR(vecGot[1].second, c.dDueMs + (c.dSpeed > 0 ? 100 / c.dSpeed : 0), 1e-3);
    }
    ListTape tape({0});
    drtool::Player player(tape, {}, kT0);
    for (const double dBad : {-1.0, std::nan(""), HUGE_VAL}) {
        EXPECT_THROW(player.SetSpeed(dBad, kT0), drtool::BadValue) << dBad;
    }
    EXPECT_EQ(player.State(kT0).dSpeed, 1.0);
    // The keys stop at their ends, and leave a speed of 0 as it is.
    for (int i = 0; i < 20; ++i) player.Faster(kT0);
    EXPECT_EQ(player.State(kT0).dSpeed, drtool::kFastestStep);
    for (int i = 0; i < 40; ++i) player.Slower(kT0);
    EXPECT_EQ(player.State(kT0).dSpeed, drtool::kSlowestStep);
    player.SetSpeed(0, kT0);
    player.Faster(kT0);
    player.Slower(kT0);
    EXPECT_EQ(player.State(kT0).dSpeed, 0.0);
}

TEST(Player, StepsOneMessageAtATimeOnlyWhilePaused) {
    ListTape tape({0, 1000, 2000});
    drtool::Player player(tape, {}, kT0);
    EXPECT_EQ(player.Step(kT0), nullptr);  // playing
    player.Pause(kT0);
    std::vector<std::string> vecSteps;
    while (const drtool::Message* p = player.Step(T(1))) vecSteps.push_back(p->strPayload);
    EXPECT_EQ(vecSteps, (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_TRUE(player.Ended());
    EXPECT_EQ(player.State(T(1)).nAt, ListTape::Point(2000));
    // After a step the clock stands at the message: the resume waits the silence after it.
    drtool::PlayerOptions options;
    options.bStartPaused = true;
    drtool::Player paused(tape, options, kT0);
    EXPECT_FALSE(paused.Due());
    EXPECT_EQ(paused.Take(T(5000)), nullptr);
    ASSERT_NE(paused.Step(T(5000)), nullptr);
    ASSERT_NE(paused.Step(T(5000)), nullptr);
    paused.Resume(T(7000));
    EXPECT_NEAR(Ms(*paused.Due()), 8000, 1e-3);
}

TEST(Player, ALoopStartsAgainAtTheFirstMessage) {
    ListTape tape({0, 100});
    drtool::PlayerOptions options;
    options.bLoop = true;
    drtool::Player player(tape, options, kT0);
    // The first comes again straight after the last.
    const std::vector<std::pair<std::string, double>> vecWant = {
        {"m0", 0}, {"m1", 100}, {"m0", 100}, {"m1", 200}, {"m0", 200}};
    EXPECT_EQ(PlayUntil(player, 250), vecWant);
    EXPECT_FALSE(player.Ended());
    EXPECT_EQ(player.State(T(250)).nPlayed, 5);
    // Nothing to play ends at once, loop or not.
    ListTape empty({});
    drtool::Player none(empty, options, kT0);
    EXPECT_TRUE(none.Ended());
    EXPECT_EQ(none.Take(kT0), nullptr);
    none.SeekBy(1000, kT0);
    EXPECT_TRUE(none.Ended());
}

// The clock between two messages runs with the wait, over a cut silence too.
TEST(Player, TheClockRunsWithTheWait) {
    ListTape tape({0, 1000, 11000});
    drtool::PlayerOptions options;
    options.dMaxGapS = 1;
    drtool::Player player(tape, options, kT0);
    ASSERT_NE(player.Take(kT0), nullptr);
    EXPECT_EQ(player.State(T(250)).nAt, ListTape::Point(250));
    // Due and not yet taken: the clock is at the message.
    EXPECT_EQ(player.State(T(1000)).nAt, ListTape::Point(1000));
    ASSERT_NE(player.Take(T(1000)), nullptr);
    // 10 s of the recording in the 1 s it was cut to.
    EXPECT_EQ(player.State(T(1500)).nAt, ListTape::Point(6000));
    const drtool::PlayerState state = player.State(T(1500));
    EXPECT_EQ(state.nPlace, 2u);
    EXPECT_EQ(state.nTotal, 3u);
    EXPECT_EQ(state.nFirstAt, ListTape::Point(0));
    EXPECT_EQ(state.nLastAt, ListTape::Point(11000));
    EXPECT_EQ(drtool::StatusLine(state, {2, 0}),
              "10:00:06.000  speed 1  playing  0:00:06.000 of 0:00:11.000 (54%)  2 sent");
}

TEST(KeyDecoder, TurnsTheBytesOfATerminalIntoActionsWhereverAReadCutsThem) {
    using K = drtool::KeyAction;
    const struct {
        std::string strBytes;
        std::vector<K> vecWant;
    } cases[] = {
        {" nbqNBQ",
         {K::kToggle, K::kNext, K::kBookmark, K::kQuit, K::kNext, K::kBookmark, K::kQuit}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {K::kFaster, K::kSlower, K::kForward, K::kBack}},
        {"\x1bOA\x1bOB\x1bOC\x1bOD", {K::kFaster, K::kSlower, K::kForward, K::kBack}},
        {"\x1b[1;2C\x1b[1;2D", {K::kForwardLong, K::kBackLong}},
        // Shift with control or alt is still shift; control alone is not.
        {"\x1b[1;6C\x1b[1;4D\x1b[1;5C", {K::kForwardLong, K::kBackLong, K::kForward}},
        {"\x1b[c\x1b[d", {K::kForwardLong, K::kBackLong}},
        // Other keys and sequences ask for nothing: F5, Delete, Alt-x, a lone ESC, letters.
        {"\x1b[15~\x1b[3~\x1bx\x1bxyz\x1b", {}},
        // A key after ESC (as Alt sends it) is the key.
        {"\x1b \x1bn", {K::kToggle, K::kNext}},
        // An ESC in the middle of a sequence starts a new one.
        {"\x1b[1\x1b[C", {K::kForward}},
        {"\x1b[1;2\x1bOD n", {K::kBack, K::kToggle, K::kNext}},
        // A sequence too long for a key is dropped, and what follows read afresh.
        {"\x1b[" + std::string(30, '1') + "C ", {K::kToggle}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.strBytes));
        // Whole, and cut at each byte.
        for (size_t nCut = 0; nCut <= c.strBytes.size(); ++nCut) {
            drtool::KeyDecoder decoder;
            std::vector<K> vecGot;
            decoder.Feed(c.strBytes.data(), nCut, vecGot);
            decoder.Feed(c.strBytes.data() + nCut, c.strBytes.size() - nCut, vecGot);
            EXPECT_EQ(vecGot, c.vecWant) << "cut at " << nCut;
        }
    }
}

TEST(ControlCommand, ReadsEveryCommandAndRefusesWhatIsNone) {
    using V = drtool::ControlCommand::Verb;
    const struct {
        const char* szText;
        V verb;
        int64_t nMs;
        double dSpeed;
        const char* szBookmark;
    } good[] = {
        {"pause", V::kPause, 0, 0, ""},
        {"RESUME\n", V::kResume, 0, 0, ""},
        {"  toggle \r\n", V::kToggle, 0, 0, ""},
        {"next", V::kNext, 0, 0, ""},
        {"status", V::kStatus, 0, 0, ""},
        {"seek +10", V::kSeekBy, 10000, 0, ""},
        {"seek -2.5", V::kSeekBy, -2500, 0, ""},
        {"seek\t+0.0015", V::kSeekBy, 2, 0, ""},
        {"seek 14:30:05", V::kSeekTo, 52205000, 0, ""},
        {"seek 9:05:00.5", V::kSeekTo, 32700500, 0, ""},
        {"seek 23:59:59.999", V::kSeekTo, 86399999, 0, ""},
        {"speed 0.5", V::kSpeed, 0, 0.5, ""},
        {"speed 0", V::kSpeed, 0, 0, ""},
        {"speed 16", V::kSpeed, 0, 16, ""},
        {"bookmark overshoot at the turn", V::kBookmark, 0, 0, "overshoot at the turn"},
        {"bookmark 转弯", V::kBookmark, 0, 0, "转弯"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.szText);
        const drtool::ControlCommand cmd = drtool::ParseControl(c.szText);
        EXPECT_EQ(cmd.verb, c.verb);
        EXPECT_EQ(cmd.nMs, c.nMs);
        EXPECT_EQ(cmd.dSpeed, c.dSpeed);
        EXPECT_EQ(cmd.strText, c.szBookmark);
    }
    const struct {
        std::string strText;
        const char* szSays;
    } bad[] = {
        {"", "unknown command ''"},
        {"play", "unknown command 'play'"},
        {"pause now", "'pause' takes no value"},
        {"status 1", "'status' takes no value"},
        {"seek", "'seek' needs a value"},
        {"seek 10", "a clock time HH:MM:SS"},
        {"seek +", "+SECONDS or -SECONDS"},
        {"seek +1e3", "+SECONDS or -SECONDS"},
        {"seek -nan", "+SECONDS or -SECONDS"},
        {"seek +1.2.3", "+SECONDS or -SECONDS"},
        {"seek +2000000000", "+SECONDS or -SECONDS"},
        {"seek 24:00:00", "a clock time"},
        {"seek 12:60:00", "a clock time"},
        {"seek 12:00", "a clock time"},
        {"seek 12:00:00.1234", "a clock time"},
        {"seek 12:00:00x", "a clock time"},
        {"seek -12:00:00", "+SECONDS or -SECONDS"},
        {"speed", "'speed' needs a value"},
        {"speed -1", "a number of 0 or more"},
        {"speed fast", "a number of 0 or more"},
        {"speed inf", "a number of 0 or more"},
        {"speed " + std::string(400, '9'), "too large"},
        {"bookmark", "'bookmark' needs a value"},
        {"bookmark " + std::string(201, 'x'), "at most 200 bytes"},
        {"bookmark a\x01"
         "b",
         "without control characters"},
        {"bookmark \xff\xfe", "UTF-8"},
        {"\xff\xfe", "unknown command '\xef\xbf\xbd\xef\xbf\xbd'"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::PrintToString(c.strText));
        try {
            drtool::ParseControl(c.strText);
            ADD_FAILURE() << "taken";
        } catch (const drtool::BadValue& e) {
            EXPECT_NE(std::string(e.what()).find(c.szSays), std::string::npos) << e.what();
        }
    }
}

TEST(ControlCommand, AnswersWithTheStateAsOneLineOfJson) {
    drtool::PlayerState state;
    state.bPaused = true;
    state.dSpeed = 0.5;
    state.nAt = drtool::LocalMs(20261222, 52205123);
    state.nPlace = 7;
    state.nTotal = 20;
    const std::string strOk = drtool::StateJson(state, {6, 1});
    ASSERT_EQ(strOk.back(), '\n');
    EXPECT_EQ(strOk.find('\n'), strOk.size() - 1);
    const auto j = nlohmann::json::parse(strOk);
    EXPECT_EQ(j["ok"], true);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(j["paused"], true);
    EXPECT_EQ(j["ended"], false);
    EXPECT_EQ(j["speed"], 0.5);
    EXPECT_EQ(j["at"], "2026-12-22T14:30:05.123");
    EXPECT_EQ(j["place"], 7);
    EXPECT_EQ(j["total"], 20);
    EXPECT_EQ(j["sent"], 6);
    EXPECT_EQ(j["skipped"], 1);
    const auto e = nlohmann::json::parse(drtool::StateJson(state, {}, "bad \xff"));
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["error"], "bad \xef\xbf\xbd");
    EXPECT_EQ(e["at"], "2026-12-22T14:30:05.123");
}

TEST(IsoLocal, ReadsBackWhatItWritesAndNoOtherText) {
    for (const auto& [nDate, nMs] : std::vector<std::pair<int64_t, int64_t>>{
             {20261222, 52205123}, {20240229, 0}, {19991231, 86399999}, {21000301, 1}}) {
        const int64_t nPoint = drtool::LocalMs(nDate, nMs);
        int64_t nBack = -1;
        ASSERT_TRUE(drtool::ParseIsoLocal(drtool::IsoLocal(nPoint), nBack)) << nDate;
        EXPECT_EQ(nBack, nPoint);
    }
    EXPECT_EQ(drtool::IsoLocal(drtool::LocalMs(20261222, 52205123)), "2026-12-22T14:30:05.123");
    for (const char* szBad :
         {"2026-12-22 14:30:05.123", "2026-12-22T14:30:05", "2026-02-30T00:00:00.000",
          "2026-13-01T00:00:00.000", "2026-12-22T24:00:00.000", "2026-12-22T14:30:05.123Z",
          "2026-12-2xT14:30:05.123", ""}) {
        int64_t n = 0;
        EXPECT_FALSE(drtool::ParseIsoLocal(szBad, n)) << szBad;
    }
}

TEST(Bookmarks, AreReadBackAsWrittenAndABadFileIsRefused) {
    drtool::Bookmarks marks;
    drtool::TrainingRow row;
    row.nTrainNo = 7;
    row.nCourseNo = 3;
    row.nStartDate = row.nEndDate = 20261222;
    row.nStartMs = 52200000;
    marks.training = row;
    EXPECT_EQ(marks.NextName(), "1");
    marks.vecMarks.push_back({drtool::LocalMs(20261222, 52205123), "overshoot"});
    marks.vecMarks.push_back({drtool::LocalMs(20261222, 52210000), "1"});
    marks.vecMarks.push_back({drtool::LocalMs(20261222, 52220000), "转弯"});
    EXPECT_EQ(marks.NextName(), "2");
    const std::string strJson = drtool::BookmarksJson(marks);
    const drtool::Bookmarks back = drtool::ParseBookmarks(strJson, "b.json");
    ASSERT_TRUE(back.training);
    EXPECT_TRUE(back.Of(row));
    ASSERT_EQ(back.vecMarks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.vecMarks[i].nAt, marks.vecMarks[i].nAt);
        EXPECT_EQ(back.vecMarks[i].strText, marks.vecMarks[i].strText);
    }
    ASSERT_NE(back.Find("转弯"), nullptr);
    EXPECT_EQ(back.Find("转弯")->nAt, drtool::LocalMs(20261222, 52220000));
    EXPECT_EQ(back.Find("nothing"), nullptr);
    const auto j = nlohmann::json::parse(strJson);
    EXPECT_EQ(j["training"]["start"], "2026-12-22T14:30:00.000");
    EXPECT_EQ(j["bookmarks"][0]["at"], "2026-12-22T14:30:05.123");
    // Another training's bookmarks: another number, course or start.
    for (auto other : {&drtool::TrainingRow::nTrainNo, &drtool::TrainingRow::nCourseNo,
                       &drtool::TrainingRow::nStartMs}) {
        drtool::TrainingRow changed = row;
        changed.*other += 1;
        EXPECT_FALSE(back.Of(changed));
    }
    // A file of no training is anyone's.
    EXPECT_TRUE(drtool::ParseBookmarks(R"({"bookmarks": []})", "b.json").Of(row));

    const struct {
        const char* szText;
        const char* szSays;
    } bad[] = {
        {"", "no JSON"},
        {"[]", "no \"bookmarks\" list"},
        {R"({"bookmarks": {}})", "no \"bookmarks\" list"},
        {R"({"bookmarks": [{"at": "2026-12-22T14:30:05.123"}]})", "bookmark 1 needs"},
        {R"({"bookmarks": [{"at": "2026-12-22T14:30:05.123", "text": 5}]})", "bookmark 1 needs"},
        {R"({"bookmarks": [{"at": "2026-12-22T14:30:05.123", "text": ""}, 4]})",
         "bookmark 2 needs"},
        {R"({"bookmarks": [{"at": "14:30:05", "text": "x"}]})", "bookmark 1's time is no time"},
        {R"({"bookmarks": [{"at": 5, "text": "x"}]})", "bookmark 1's time is no time"},
        {R"({"training": {"train_no": 1}, "bookmarks": []})",
         "needs train_no, course_no and start"},
        {R"({"training": {"train_no": 1, "course_no": 2, "start": "x"}, "bookmarks": []})",
         "the training's start is no time"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.szText);
        try {
            drtool::ParseBookmarks(c.szText, "b.json");
            ADD_FAILURE() << "taken";
        } catch (const drtool::Error& e) {
            const std::string strWhat = e.what();
            EXPECT_EQ(strWhat.rfind("b.json: not a bookmarks file: ", 0), 0u) << strWhat;
            EXPECT_NE(strWhat.find(c.szSays), std::string::npos) << strWhat;
        }
    }
}

// A recording's messages by place, read in any order: each as the reading in capture order has it.
TEST(RecordingTape, ReadsEachPlaceAsTheCaptureOrderHasIt) {
    testsupport::TempDir dir("player-tape");
    const std::string strFile = dir.file("rec.db");
    {
        drtest::WrittenRecording rec(strFile, 7, 1, 20261222, 36000000, 36100000);
        for (int i = 0; i < 12; ++i) {
            rec.Add(i % 3 == 0 ? 4 : 2, 36000000 + 100 * (i / 2),
                    drtest::Stored(std::string(40, static_cast<char>('a' + i))));
        }
    }
    drtool::Recording rec(strFile);
    drtool::Filter filter;
    filter.setKinds = {2, 4};
    std::vector<drtool::Message> vecWant;
    rec.ForEach(filter, [&](const drtool::Message& msg) { vecWant.push_back(msg); });
    ASSERT_EQ(vecWant.size(), 12u);
    drtool::RecordingTape tape(rec, filter);
    ASSERT_EQ(tape.Size(), vecWant.size());
    for (const size_t i : {0, 1, 2, 2, 7, 3, 11, 0, 10, 11, 5}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tape.At(i), vecWant[i].At());
        const drtool::Message& msg = tape.Read(i);
        EXPECT_EQ(msg.strPayload, vecWant[i].strPayload);
        EXPECT_EQ(msg.nKind, vecWant[i].nKind);
    }
}

}  // namespace

namespace {

// What the console sent, for a test thread to wait on.
class Sent {
  public:
    void Add(const std::string& str) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vec.push_back(str);
        m_times.push_back(PlayerClock::now());
        m_cv.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_vec.size() >= n; });
    }
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vec;
    }
    PlayerClock::time_point When(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.at(i);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_vec;
    std::vector<PlayerClock::time_point> m_times;
};

// The loop on the real clock: a key and commands taken as they come, each command answered.
TEST(Console, TakesKeysAndCommandsAsTheyComeAndAnswersEach) {
    ListTape tape({0, 100, 200, 300, 400});
    drtool::PlayerOptions options;
    options.bStartPaused = true;
    drtool::Player player(tape, options, PlayerClock::now());
    drtool::ControlPort port("0");
    EXPECT_EQ(port.Address().rfind("127.0.0.1:", 0), 0u) << port.Address();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Sent sent;
    std::mutex marksMutex;
    std::vector<std::pair<int64_t, std::string>> vecMarks;
    drtool::Console console;
    console.nKeys = fds[0];
    console.pControl = &port;
    console.fnSend = [&](const drtool::Message& msg) {
        sent.Add(msg.strPayload);
        return msg.strPayload != "m2";  // as if too large for a datagram
    };
    console.fnBookmark = [&](int64_t nAt, const std::string& strText) {
        if (strText == "refused") throw drtool::Error("no room");
        std::lock_guard<std::mutex> lock(marksMutex);
        vecMarks.emplace_back(nAt, strText);
        return "bookmark " + strText;
    };
    console.fnClockPoint = [](int64_t nClockMs) { return drtool::LocalMs(20261222, nClockMs); };
    drtool::ConsoleResult result;
    std::thread run([&] { result = drtool::RunConsole(player, console); });

    drtest::ControlClient client(port.Address());
    nlohmann::json j = client.Ask("status");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["paused"], true);
    EXPECT_EQ(j["total"], 5);
    EXPECT_EQ(j["sent"], 0);
    EXPECT_EQ(j["at"], "2026-12-22T10:00:00.000");
    // n on the keys: exactly one message.
    ASSERT_EQ(write(fds[1], "n", 1), 1);
    ASSERT_TRUE(sent.WaitFor(1));
    j = client.Ask("next");
    EXPECT_EQ(j["sent"], 2);
    EXPECT_EQ(j["place"], 2);
    EXPECT_EQ(j["at"], "2026-12-22T10:00:00.100");
    // Bad commands change nothing and say why.
    for (const char* szBad : {"bogus", "speed -1", "seek 99"}) {
        j = client.Ask(szBad);
        EXPECT_EQ(j["ok"], false) << szBad;
        EXPECT_TRUE(j["error"].is_string()) << szBad;
        EXPECT_EQ(j["sent"], 2) << szBad;
        EXPECT_EQ(j["speed"], 1.0) << szBad;
        EXPECT_EQ(j["at"], "2026-12-22T10:00:00.100") << szBad;
    }
    j = client.Ask(std::string(2000, 'x'));
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find("at most 1024 bytes"), std::string::npos);
    j = client.Ask("bookmark refused");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "no room");
    j = client.Ask("bookmark the turn");
    EXPECT_EQ(j["ok"], true);
    {
        std::lock_guard<std::mutex> lock(marksMutex);
        ASSERT_EQ(vecMarks.size(), 1u);
        EXPECT_EQ(vecMarks[0], std::make_pair(ListTape::Point(100), std::string("the turn")));
    }
    // The third message counts as skipped, not sent.
    j = client.Ask("next");
    EXPECT_EQ(j["sent"], 2);
    EXPECT_EQ(j["skipped"], 1);
    j = client.Ask("seek 10:00:00.050");
    EXPECT_EQ(j["at"], "2026-12-22T10:00:00.050");
    EXPECT_EQ(j["place"], 1);
    j = client.Ask("seek +0.2");
    EXPECT_EQ(j["at"], "2026-12-22T10:00:00.250");
    EXPECT_EQ(j["place"], 3);
    j = client.Ask("speed 2");
    EXPECT_EQ(j["speed"], 2.0);
    EXPECT_EQ(j["paused"], true);
    const auto resumed = PlayerClock::now();
    j = client.Ask("resume");
    EXPECT_EQ(j["paused"], false);
    // The rest from the place sought, at the new speed: 25 ms from 250 to 300 at speed 2.
    ASSERT_TRUE(sent.WaitFor(5));
    run.join();
    EXPECT_EQ(sent.Payloads(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_GE(sent.When(3) - resumed, milliseconds(25));
    EXPECT_GE(sent.When(4) - resumed, milliseconds(75));
    EXPECT_EQ(result.counts.nSent, 4);
    EXPECT_EQ(result.counts.nSkipped, 1);
    EXPECT_FALSE(result.bQuit);
    EXPECT_FALSE(result.bStopped);
    close(fds[0]);
    close(fds[1]);
}

// The loop wakes for each message as it falls due, not only for keys and commands: on a
// machine that is not stalled most datagrams leave within a few milliseconds of their time.
TEST(Console, SendsEachMessageAtItsTimeNotInBursts) {
    std::vector<int64_t> vecMs;
    for (int i = 0; i < 40; ++i) vecMs.push_back(7 * i);
    ListTape tape(vecMs);
    const auto start = PlayerClock::now();
    drtool::Player player(tape, {}, start);
    Sent sent;
    drtool::Console console;
    console.fnSend = [&](const drtool::Message& msg) {
        sent.Add(msg.strPayload);
        return true;
    };
    const drtool::ConsoleResult result = drtool::RunConsole(player, console);
    ASSERT_EQ(result.counts.nSent, 40);
    std::vector<double> vecLateMs;
    for (size_t i = 0; i < 40; ++i) {
        const double dLate = Ms(kT0 + (sent.When(i) - start)) - static_cast<double>(vecMs[i]);
        EXPECT_GE(dLate, 0.0) << "message " << i << " early";
        vecLateMs.push_back(dLate);
    }
    // Woken only every tenth of a second, half of them would be 35 ms late or more.
    std::sort(vecLateMs.begin(), vecLateMs.end());
    EXPECT_LT(vecLateMs[20], 20.0);
}

// q ends it at once, and the stop flag ends it within its wait.
TEST(Console, EndsOnQOrTheStopFlag) {
    for (const bool bQuit : {true, false}) {
        SCOPED_TRACE(bQuit);
        ListTape tape({0, 100000});
        drtool::Player player(tape, {}, PlayerClock::now());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        volatile std::sig_atomic_t nStop = 0;
        Sent sent;
        drtool::Console console;
        console.nKeys = fds[0];
        console.pStop = &nStop;
        console.fnSend = [&](const drtool::Message& msg) {
            sent.Add(msg.strPayload);
            return true;
        };
        drtool::ConsoleResult result;
        std::thread run([&] { result = drtool::RunConsole(player, console); });
        ASSERT_TRUE(sent.WaitFor(1));
        if (bQuit) {
            ASSERT_EQ(write(fds[1], "xq", 2), 2);
        } else {
            nStop = 1;
        }
        run.join();
        EXPECT_EQ(result.bQuit, bQuit);
        EXPECT_EQ(result.bStopped, !bQuit);
        EXPECT_EQ(result.counts.nSent, 1);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(ControlPort, RefusesAnAddressOfTheWrongForm) {
    for (const char* szBad : {"x", "127.0.0.1:", "127.0.0.1:70000", "[::1]9000", "-1"}) {
        EXPECT_THROW(drtool::ControlPort port(szBad), drtool::BadValue) << szBad;
    }
    drtool::ControlPort taken("0");
    EXPECT_THROW(drtool::ControlPort again(taken.Address()), drtool::Error);
    EXPECT_THROW(drtool::ControlPort port("no-such-host.invalid:9000"), drtool::Error);
}

}  // namespace

namespace {

TEST(Bookmarks, AFileIsLoadedOnlyForItsOwnTraining) {
    testsupport::TempDir dir("player-marks");
    drtool::TrainingRow row;
    row.nTrainNo = 7;
    row.nCourseNo = 3;
    row.nStartDate = row.nEndDate = 20261222;
    row.nStartMs = 52200000;
    drtool::TrainingRow other = row;
    other.nStartMs += 1000;
    const std::string strMissing = dir.file("missing.json");
    const drtool::Bookmarks none = drtool::LoadBookmarks(strMissing, {row}, true);
    EXPECT_TRUE(none.vecMarks.empty());
    ASSERT_TRUE(none.training);
    EXPECT_EQ(none.training->nTrainNo, 7);
    EXPECT_THROW(drtool::LoadBookmarks(strMissing, {row}, false), drtool::Error);
    EXPECT_FALSE(std::filesystem::exists(strMissing));

    drtool::Bookmarks marks;
    marks.training = row;
    marks.vecMarks.push_back({drtool::LocalMs(20261222, 52205123), "here"});
    const std::string strFile = dir.file("marks.json");
    std::ofstream(strFile) << drtool::BookmarksJson(marks);
    EXPECT_EQ(drtool::LoadBookmarks(strFile, {row}, false).vecMarks.size(), 1u);
    // One of several hosts' trainings is enough.
    EXPECT_EQ(drtool::LoadBookmarks(strFile, {other, row}, true).vecMarks.size(), 1u);
    try {
        drtool::LoadBookmarks(strFile, {other}, true);
        ADD_FAILURE() << "another training's bookmarks taken";
    } catch (const drtool::Error& e) {
        EXPECT_NE(std::string(e.what()).find("holds the bookmarks of training 7 (course 3, "
                                             "started 2026-12-22 14:30:00.000), not of this one"),
                  std::string::npos)
            << e.what();
    }
    // A file that names no training is anyone's.
    std::ofstream(strFile) << R"({"bookmarks": [{"at": "2026-12-22T14:30:05.123", "text": "x"}]})";
    EXPECT_EQ(drtool::LoadBookmarks(strFile, {other}, false).training->nStartMs, other.nStartMs);
    // No regular file: a FIFO would block the read.
    const std::string strFifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    EXPECT_THROW(drtool::LoadBookmarks(strFifo, {row}, true), drtool::Error);
}

}  // namespace
