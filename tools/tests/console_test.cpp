// drtool replay as an instructor drives it: on a real terminal (tmux presses the keys), from a
// control port (a test client sends the commands, their answers checked against the schema),
// to an address per kind, and with bookmarks that a later replay starts at and the report shows.
// What arrives is read by UDP receivers on the loopback. Times are checked from below exactly
// (nothing early), from above with a margin for a busy machine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_fixture.h"
#include "control_fixture.h"
#include "recorded_fixture.h"
#include "written_fixture.h"

namespace {

using drtest::RunProgram;
using drtest::RunTool;
using drtest::UdpReceiver;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int64_t kStartMs = 36000000;  // 10:00:00 on the training's day

// The datagram of the message at nMs after the start: its text names the time.
std::string Datagram(int64_t nMs) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "t=%06lld", static_cast<long long>(nMs));
    return "\x01\x40" + std::string(sz);
}
// The time a datagram names, or -1.
int64_t TimeOf(const std::string& strDatagram) {
    if (strDatagram.size() != 10 || strDatagram.compare(2, 2, "t=") != 0) return -1;
    return std::stoll(strDatagram.substr(4));
}

// One training: a message of each kind in vecKinds in turn, every nStepMs from the start, each
// stored with the 32 bytes the recorder keeps behind the host's message.
std::string Timeline(const testsupport::TempDir& dir, int nCount, int64_t nStepMs,
                     const std::vector<int>& vecKinds = {2}) {
    const std::string strFile = dir.file("rec.db");
    drtest::WrittenRecording rec(strFile, 7, 1, 20261222, kStartMs,
                                 kStartMs + nCount * nStepMs + 1000);
    for (int i = 0; i < nCount; ++i) {
        const int64_t nMs = i * nStepMs;
        rec.Add(vecKinds[static_cast<size_t>(i) % vecKinds.size()], kStartMs + nMs,
                Datagram(nMs) + std::string(32, '\0'));
    }
    return strFile;
}

double MsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Polls until fnDone holds or 15 s have passed: for what another process does in its own time.
template <typename F>
bool Eventually(F fnDone) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!fnDone()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// A terminal of tmux's own, on a server of the test's own, running one shell command.
class Tmux {
  public:
    explicit Tmux(const std::string& strCommand, int nColumns = 160)
        : m_strServer("drtool-console-" + std::to_string(getpid()) + "-" +
                      std::to_string(++s_nCount)) {
        Run({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(nColumns),
             "-y", "12", "sleep 600"});
        // The pane stays when the command ends, so that its end can be told apart from a hang.
        Run({"set-option", "-g", "remain-on-exit", "on"});
        Run({"respawn-pane", "-k", "-t", "t", strCommand});
    }
    ~Tmux() { Run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // tmux's key names: "Space", "Left", "S-Right", "Up", "n".
    void Keys(const std::vector<std::string>& vecKeys) {
        std::vector<std::string> vecArgs = {"send-keys", "-t", "t"};
        vecArgs.insert(vecArgs.end(), vecKeys.begin(), vecKeys.end());
        Run(vecArgs);
    }
    std::string Screen() { return Run({"capture-pane", "-p", "-t", "t"}).strOut; }
    bool Shows(const std::string& strText) {
        return Eventually([&] { return Screen().find(strText) != std::string::npos; });
    }
    // The shell's process: drtool is its child.
    pid_t ShellPid() {
        return std::stoi(Run({"display-message", "-p", "-t", "t", "#{pane_pid}"}).strOut);
    }
    bool Ended() {
        return Eventually([&] {
            return Run({"display-message", "-p", "-t", "t", "#{pane_dead}"}).strOut.rfind("1", 0) ==
                   0;
        });
    }

  private:
    drtest::ToolRun Run(std::vector<std::string> vecArgs) {
        vecArgs.insert(vecArgs.begin(), {"-L", m_strServer});
        const drtest::ToolRun run = RunProgram("tmux", vecArgs, 30);
        EXPECT_EQ(run.nExit, 0) << "tmux " << vecArgs[2] << ": " << run.strErr;
        return run;
    }
    std::string m_strServer;
    static inline std::atomic<int> s_nCount{0};
};

// The child of a process, as the kernel lists it.
pid_t ChildOf(pid_t pid) {
    pid_t nChild = 0;
    Eventually([&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
        return static_cast<bool>(in >> nChild);
    });
    return nChild;
}

// drtool in a shell on the terminal, with the terminal's settings noted before and after it.
std::string OnTerminal(const testsupport::TempDir& dir, const std::vector<std::string>& vecArgs) {
    std::string strCommand = "stty -a > " + dir.file("before") + "; " + DRTOOL_PATH;
    for (const std::string& str : vecArgs) strCommand += " '" + str + "'";
    return strCommand + "; echo $? > " + dir.file("status") + "; stty -a > " + dir.file("after");
}

// The terminal's settings after drtool are those before it, and its exit status.
void ExpectTerminalRestored(const testsupport::TempDir& dir, int nExit) {
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.file("after")); }));
    ASSERT_TRUE(Eventually([&] { return !drtest::Slurp(dir.file("after")).empty(); }));
    EXPECT_EQ(drtest::Slurp(dir.file("status")), std::to_string(nExit) + "\n");
    const std::string strBefore = drtest::Slurp(dir.file("before"));
    EXPECT_NE(strBefore.find(" icanon"), std::string::npos) << strBefore;
    EXPECT_EQ(drtest::Slurp(dir.file("after")), strBefore);
}

TEST(Console, KeysOnATerminalPauseStepSeekAndSetTheSpeed) {
    testsupport::TempDir dir("console-keys");
    // Every half second over 150 s.
    const std::string strRec = Timeline(dir, 301, 500);
    const std::string strMarks = dir.file("marks.json");
    UdpReceiver rx;
    Tmux tmux(OnTerminal(
        dir, {"replay", strRec, "--to", rx.Address(), "--start-paused", "--bookmarks", strMarks}));
    ASSERT_TRUE(tmux.Shows("paused")) << tmux.Screen();
    // n steps one message; the arrows seek from the clock, which stands at the message stepped.
    const struct {
        std::vector<std::string> vecKeys;
        int64_t nWantMs;
    } steps[] = {
        {{"n"}, 0},
        {{"Right", "n"}, 10000},
        {{"S-Right", "n"}, 70000},
        {{"Left", "n"}, 60000},
        {{"S-Left", "n"}, 0},
    };
    size_t nCount = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.vecKeys.front());
        tmux.Keys(step.vecKeys);
        ASSERT_TRUE(rx.WaitFor(++nCount));
        EXPECT_EQ(rx.Datagrams().back(), Datagram(step.nWantMs));
    }
    // A bookmark at the clock's 10:00:00.
    tmux.Keys({"b"});
    ASSERT_TRUE(tmux.Shows("5 sent")) << tmux.Screen();
    ASSERT_TRUE(tmux.Shows("bookmark")) << tmux.Screen();
    EXPECT_EQ(rx.Count(), nCount);

    // Speed 16: every 31.25 ms from the clock's 0.
    tmux.Keys({"Up", "Up", "Up", "Up"});
    ASSERT_TRUE(tmux.Shows("speed 16")) << tmux.Screen();
    const auto resumed = Clock::now();
    tmux.Keys({"Space"});
    ASSERT_TRUE(rx.WaitFor(nCount + 8));
    tmux.Keys({"Space"});
    ASSERT_TRUE(tmux.Shows("paused")) << tmux.Screen();
    auto vecArrivals = rx.Arrivals();
    auto vecDatagrams = rx.Datagrams();
    for (size_t k = nCount; k < nCount + 8; ++k) {
        const int64_t nMs = 500 * static_cast<int64_t>(k - nCount + 1);
        EXPECT_EQ(vecDatagrams[k], Datagram(nMs)) << k;
        const double dGot = MsSince(resumed, vecArrivals[k]);
        EXPECT_GE(dGot, static_cast<double>(nMs) / 16) << k << " early";
        EXPECT_LT(dGot, static_cast<double>(nMs) / 16 + 3000) << k << " late";
    }
    // Paused, nothing goes out: playing, about ten would have.
    std::this_thread::sleep_for(milliseconds(300));
    nCount = rx.Count();
    EXPECT_EQ(vecDatagrams.size(), nCount) << "sent while paused";

    // Halved to 8: every 62.5 ms from where the pause left the clock, between the last message
    // sent and the next.
    tmux.Keys({"Down"});
    ASSERT_TRUE(tmux.Shows("speed 8")) << tmux.Screen();
    const int64_t nLastMs = TimeOf(rx.Datagrams().back());
    const auto again = Clock::now();
    tmux.Keys({"Space"});
    ASSERT_TRUE(rx.WaitFor(nCount + 6));
    vecArrivals = rx.Arrivals();
    vecDatagrams = rx.Datagrams();
    for (size_t k = nCount; k < nCount + 6; ++k) {
        const int64_t nMs = nLastMs + 500 * static_cast<int64_t>(k - nCount + 1);
        EXPECT_EQ(vecDatagrams[k], Datagram(nMs)) << k;
        const double dGot = MsSince(again, vecArrivals[k]);
        EXPECT_GE(dGot, static_cast<double>(nMs - nLastMs - 500) / 8) << k << " early";
        EXPECT_LT(dGot, static_cast<double>(nMs - nLastMs) / 8 + 3000) << k << " late";
    }
    tmux.Keys({"q"});
    ASSERT_TRUE(tmux.Ended());
    ExpectTerminalRestored(dir, 0);
    // The bookmark, named by its number, at the clock's reading.
    const json marks = json::parse(drtest::Slurp(strMarks));
    ASSERT_EQ(marks["bookmarks"].size(), 1u) << marks.dump();
    EXPECT_EQ(marks["bookmarks"][0]["text"], "1");
    EXPECT_EQ(marks["bookmarks"][0]["at"], "2026-12-22T10:00:00.000");
    EXPECT_EQ(marks["training"]["train_no"], 7);
}

// However drtool ends on a terminal, the terminal is left as it was found.
TEST(Console, ASignalLeavesTheTerminalAsItWas) {
    const struct { int nSignal, nExit; } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nSignal);
        testsupport::TempDir dir("console-signal");
        const std::string strRec = Timeline(dir, 3, 100000);
        UdpReceiver rx;
        // A terminal narrower than the status line: the line is cut, never wrapped.
        Tmux tmux(OnTerminal(dir, {"replay", strRec, "--to", rx.Address()}), 40);
        // However late the first look comes on a loaded machine, the status line plays on.
        ASSERT_TRUE(tmux.Shows("  speed 1  playing  0:")) << tmux.Screen();
        EXPECT_EQ(tmux.Screen().find('\n'), 39u) << tmux.Screen();
        const pid_t pid = ChildOf(tmux.ShellPid());
        ASSERT_GT(pid, 0);
        kill(pid, c.nSignal);
        ExpectTerminalRestored(dir, c.nExit);
        EXPECT_EQ(rx.Count(), 1u);
    }
}

// drtool run in the background of the test, its standard error read line by line.
class Spawned {
  public:
    explicit Spawned(const std::vector<std::string>& vecArgs) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> vecAll = {DRTOOL_PATH};
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        std::vector<char*> vecArgv;
        for (std::string& str : vecAll) vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        if (posix_spawn(&m_pid, DRTOOL_PATH, &actions, nullptr, vecArgv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_pErr = fdopen(fds[0], "r");
    }
    ~Spawned() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_pErr != nullptr) fclose(m_pErr);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    // The next line of standard error, without its line break; empty at its end.
    std::string Line() {
        char sz[4096];
        if (std::fgets(sz, sizeof sz, m_pErr) == nullptr) return "";
        std::string str = sz;
        if (!str.empty() && str.back() == '\n') str.pop_back();
        m_strErr += str + "\n";
        return str;
    }
    // The control port the run says it listens on.
    std::string ControlAddress() {
        const std::string strSays = "drtool: listening for commands on ";
        for (std::string str = Line(); !str.empty(); str = Line()) {
            if (str.rfind(strSays, 0) == 0) return str.substr(strSays.size());
        }
        ADD_FAILURE() << "no control port in: " << m_strErr;
        return "";
    }
    // The exit status, once it ends (killed after 30 s: kTimedOut); then the rest of
    // standard error is read.
    int Wait() {
        int nStatus = 0;
        bool bTimedOut = false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (waitpid(m_pid, &nStatus, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &nStatus, 0);
                bTimedOut = true;
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        m_pid = -1;
        if (m_pErr != nullptr) {
            while (!Line().empty()) {
            }
        }
        return bTimedOut            ? drtest::kTimedOut
               : WIFEXITED(nStatus) ? WEXITSTATUS(nStatus)
                                    : 128 + WTERMSIG(nStatus);
    }
    void Signal(int nSignal) { kill(m_pid, nSignal); }
    const std::string& Err() const { return m_strErr; }

  private:
    pid_t m_pid = -1;
    FILE* m_pErr = nullptr;
    std::string m_strErr;
};

// Each document against its schema in docs/schema, by python3-jsonschema.
void ExpectValid(const std::string& strSchema, const std::vector<std::string>& vecDocuments) {
    testsupport::TempDir dir("console-schema");
    std::vector<std::string> vecArgs = {std::string(DRTOOL_SOURCE_DIR) + "/scripts/check-outputs",
                                        "json", strSchema};
    for (size_t i = 0; i < vecDocuments.size(); ++i) {
        const std::string strFile = dir.file(std::to_string(i) + ".json");
        std::ofstream(strFile) << vecDocuments[i];
        vecArgs.push_back(strFile);
    }
    const drtest::ToolRun run = RunProgram("python3", vecArgs, 60);
    EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
}

TEST(Console, TheControlPortTakesEveryCommandAndAnswersEachWithTheState) {
    testsupport::TempDir dir("console-control");
    const std::string strRec = Timeline(dir, 60, 1000);  // every second over a minute
    const std::string strMarks = dir.file("marks.json");
    UdpReceiver rx;
    Spawned run({"replay", strRec, "--to", rx.Address(), "--control", "0", "--start-paused",
                 "--bookmarks", strMarks});
    const std::string strPort = run.ControlAddress();
    ASSERT_EQ(strPort.rfind("127.0.0.1:", 0), 0u) << strPort;
    drtest::ControlClient client(strPort);
    // What each command leaves: the clock, the next message's place, paused, datagrams.
    const struct {
        const char* szCommand;
        bool bOk;
        const char* szAt;
        int nPlace;
        bool bPaused;
        size_t nSent;
    } steps[] = {
        {"status", true, "2026-12-22T10:00:00.000", 0, true, 0},
        {"next", true, "2026-12-22T10:00:00.000", 1, true, 1},
        {"seek +10", true, "2026-12-22T10:00:10.000", 10, true, 1},
        {"next", true, "2026-12-22T10:00:10.000", 11, true, 2},
        {"seek -2.5", true, "2026-12-22T10:00:07.500", 8, true, 2},
        {"next", true, "2026-12-22T10:00:08.000", 9, true, 3},
        {"seek 10:00:30.250", true, "2026-12-22T10:00:30.250", 31, true, 3},
        {"bookmark the turn", true, "2026-12-22T10:00:30.250", 31, true, 3},
        {"next", true, "2026-12-22T10:00:31.000", 32, true, 4},
        {"SPEED 0.5", true, "2026-12-22T10:00:31.000", 32, true, 4},
        // Refused: the state stays.
        {"play", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"seek", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"seek 25:00:00", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"speed -1", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"pause again", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"bookmark", false, "2026-12-22T10:00:31.000", 32, true, 4},
        {"toggle", true, "2026-12-22T10:00:31.000", 32, false, 4},
        {"next", false, nullptr, 32, false, 4},  // only while paused
        {"pause", true, nullptr, 32, true, 4},
        {"resume", true, nullptr, 32, false, 4},
        {"pause", true, nullptr, 32, true, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.szCommand);
        const json j = client.Ask(step.szCommand);
        EXPECT_EQ(j["ok"], step.bOk) << j.dump();
        EXPECT_EQ(j.contains("error"), !step.bOk) << j.dump();
        if (step.szAt != nullptr) {
            EXPECT_EQ(j["at"], step.szAt) << j.dump();
        }
        EXPECT_EQ(j["place"], step.nPlace) << j.dump();
        EXPECT_EQ(j["paused"], step.bPaused) << j.dump();
        EXPECT_EQ(j["total"], 60);
        EXPECT_EQ(j["sent"], step.nSent) << j.dump();
        // The datagram left before the answer; the receiver's thread may still be taking it.
        EXPECT_TRUE(rx.WaitFor(step.nSent));
        EXPECT_EQ(rx.Count(), step.nSent);
    }
    EXPECT_EQ(rx.Datagrams(), (std::vector<std::string>{Datagram(0), Datagram(10000),
                                                        Datagram(8000), Datagram(31000)}));
    // The rest without waiting, to the end.
    EXPECT_EQ(client.Ask("speed 0")["speed"], 0.0);
    client.Ask("resume");
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    ASSERT_TRUE(rx.WaitFor(4 + 28));
    EXPECT_EQ(rx.Datagrams().back(), Datagram(59000));
    EXPECT_NE(run.Err().find("32 datagrams sent to " + rx.Address()), std::string::npos)
        << run.Err();
    ExpectValid("control", client.Answers());
    // The schema is no rubber stamp: an error without its words, a state without its clock.
    ExpectValid("bookmarks", {drtest::Slurp(strMarks)});
    const json marks = json::parse(drtest::Slurp(strMarks));
    ASSERT_EQ(marks["bookmarks"].size(), 1u);
    EXPECT_EQ(marks["bookmarks"][0]["text"], "the turn");
    EXPECT_EQ(marks["bookmarks"][0]["at"], "2026-12-22T10:00:30.250");
}

// The schema is no rubber stamp: it refuses an error without its words, a clock that is not
// one, a state without its clock.
TEST(Console, TheSchemaOfTheAnswersRefusesWhatIsNotOne) {
    const std::string strState = R"("paused":true,"ended":false,"speed":1.0,"place":0,"total":3,)"
                                 R"("sent":0,"skipped":0)";
    const std::vector<std::string> vecBad = {
        R"({"ok":false,"at":"2026-12-22T10:00:00.000",)" + strState + "}",
        R"({"ok":true,"error":"x","at":"2026-12-22T10:00:00.000",)" + strState + "}",
        R"({"ok":true,"at":"10:00:00",)" + strState + "}",
        R"({"ok":true,)" + strState + "}",
    };
    testsupport::TempDir dir("console-schema");
    std::vector<std::string> vecArgs = {
        "-c",
        "import json, sys, jsonschema\n"
        "v = jsonschema.Draft7Validator(json.load(open(sys.argv[1])))\n"
        "print(sum(not v.is_valid(json.load(open(f))) for f in sys.argv[2:]))",
        std::string(DRTOOL_SOURCE_DIR) + "/docs/schema/drtool-control.schema.json"};
    for (size_t i = 0; i < vecBad.size(); ++i) {
        vecArgs.push_back(dir.file(std::to_string(i) + ".json"));
        std::ofstream(vecArgs.back()) << vecBad[i];
    }
    const drtest::ToolRun run = RunProgram("python3", vecArgs, 60);
    EXPECT_EQ(run.strOut, std::to_string(vecBad.size()) + "\n") << run.strErr;
}

TEST(Console, EachKindGoesToItsOwnAddressAndKindsWithoutOneAreNotSent) {
    testsupport::TempDir dir("console-kinds");
    // udp-in, udp-out and udp-view in turn.
    const std::string strRec = Timeline(dir, 12, 10, {2, 4, 5});
    const auto want = [](int nOf) {
        std::vector<std::string> vec;
        for (int i = nOf; i < 12; i += 3) vec.push_back(Datagram(10 * i));
        return vec;
    };
    UdpReceiver rxIn, rxView, rxRest;
    const drtest::ToolRun two =
        RunTool({"replay", strRec, "--speed", "0", "--to", "udp-in=" + rxIn.Address(), "--to",
                 "view=" + rxView.Address()},
                60);
    EXPECT_EQ(two.nExit, 0) << two.strErr;
    ASSERT_TRUE(rxIn.WaitFor(4));
    ASSERT_TRUE(rxView.WaitFor(4));
    EXPECT_EQ(rxIn.Datagrams(), want(0));
    EXPECT_EQ(rxView.Datagrams(), want(2));
    EXPECT_NE(two.strErr.find("8 datagrams sent"), std::string::npos) << two.strErr;
    // A plain address takes the rest.
    const drtest::ToolRun three = RunTool(
        {"replay", strRec, "--speed", "0", "--to", "2=" + rxIn.Address(), "--to", rxRest.Address()},
        60);
    EXPECT_EQ(three.nExit, 0) << three.strErr;
    ASSERT_TRUE(rxIn.WaitFor(8));
    ASSERT_TRUE(rxRest.WaitFor(8));
    std::vector<std::string> vecRest;
    for (int i = 0; i < 12; ++i) {
        if (i % 3 != 0) vecRest.push_back(Datagram(10 * i));
    }
    EXPECT_EQ(rxRest.Datagrams(), vecRest);
    EXPECT_EQ(rxIn.Count(), 8u);
    EXPECT_EQ(rxView.Count(), 4u);
    // No kind chosen has an address: nothing is sent, and that is said.
    const drtest::ToolRun none = RunTool({"replay", strRec, "--speed", "0", "--kinds", "udp-out",
                                          "--to", "udp-in=" + rxIn.Address()},
                                         60);
    EXPECT_EQ(none.nExit, 0) << none.strErr;
    EXPECT_NE(none.strErr.find("0 datagrams sent to udp-in to " + rxIn.Address() +
                               ": no kind chosen has an address"),
              std::string::npos)
        << none.strErr;
    // Misuse: a kind that is none, one kind twice, two plain addresses.
    for (const std::vector<std::string>& vecTo :
         {std::vector<std::string>{"--to", "udp-sideways=" + rxIn.Address()},
          {"--to", "udp-in=" + rxIn.Address(), "--to", "2=" + rxView.Address()},
          {"--to", rxIn.Address(), "--to", rxView.Address()}}) {
        std::vector<std::string> vecArgs = {"replay", strRec, "--speed", "0"};
        vecArgs.insert(vecArgs.end(), vecTo.begin(), vecTo.end());
        const drtest::ToolRun run = RunTool(vecArgs, 60);
        EXPECT_EQ(run.nExit, 2) << vecTo.back() << run.strErr;
        EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << run.strErr;
    }
    EXPECT_EQ(rxIn.Count(), 8u);
}

TEST(Console, ALoopStartsAgainAtTheFirstMessage) {
    testsupport::TempDir dir("console-loop");
    const std::string strRec = Timeline(dir, 5, 1);
    UdpReceiver rx;
    Spawned run({"replay", strRec, "--to", rx.Address(), "--loop", "--speed", "0.5"});
    ASSERT_TRUE(rx.WaitFor(12));
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130);
    const auto vecGot = rx.Datagrams();
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(vecGot[i], Datagram(static_cast<int64_t>(i % 5)));
}

TEST(Console, ABookmarkIsWhereALaterReplayStartsAndTheReportMarksIt) {
    testsupport::TempDir dir("console-marks");
    const std::string strRec = Timeline(dir, 40, 1000);
    const std::string strMarks = dir.file("marks.json");
    {
        UdpReceiver rx;
        Spawned run({"replay", strRec, "--to", rx.Address(), "--control", "0", "--start-paused",
                     "--bookmarks", strMarks, "-q"});
        drtest::ControlClient client(run.ControlAddress());
        EXPECT_EQ(client.Ask("seek 10:00:12.500")["ok"], true);
        EXPECT_EQ(client.Ask("bookmark overshoot")["ok"], true);
        EXPECT_EQ(client.Ask("seek 10:00:30")["ok"], true);
        EXPECT_EQ(client.Ask("bookmark 转弯 at the end")["ok"], true);
        run.Signal(SIGTERM);
        EXPECT_EQ(run.Wait(), 143);
        EXPECT_EQ(rx.Count(), 0u);
    }
    const struct {
        const char* szFrom;
        int64_t nFirstMs;
    } starts[] = {{"bookmark:overshoot", 13000}, {"bookmark:转弯 at the end", 30000}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.szFrom);
        UdpReceiver rx;
        const drtest::ToolRun run = RunTool({"replay", strRec, "--to", rx.Address(), "--speed", "0",
                                             "--bookmarks", strMarks, "--from", start.szFrom},
                                            60);
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        ASSERT_TRUE(rx.WaitFor(static_cast<size_t>(40 - start.nFirstMs / 1000)));
        EXPECT_EQ(rx.Datagrams().front(), Datagram(start.nFirstMs));
    }
    // Every chart of the page marks both, where the bookmarks are, and the page lists them.
    const std::string strPage = dir.file("report.html");
    const drtest::ToolRun report =
        RunTool({"report", strRec, "-o", strPage, "--bookmarks", strMarks});
    ASSERT_EQ(report.nExit, 0) << report.strErr;
    const drtest::Browsed page = drtest::Browse(strPage);
    ASSERT_EQ(page.nExit, 0);
    EXPECT_EQ(page.vecConsole, std::vector<std::string>{});
    size_t nCharts = 0;
    for (size_t n = 0; (n = page.strDom.find("<svg", n)) != std::string::npos; ++n) ++nCharts;
    EXPECT_GE(nCharts, 1u);
    for (const auto& [nMs, strText] :
         {std::pair<int64_t, std::string>{12500, "overshoot"}, {30000, "转弯 at the end"}}) {
        const std::string strMark = "<g class=\"bookmark\" data-at=\"" +
                                    std::to_string(drtool::LocalMs(20261222, kStartMs + nMs)) +
                                    "\"><title>" + strText + " at ";
        size_t nMarks = 0;
        for (size_t n = 0; (n = page.strDom.find(strMark, n)) != std::string::npos; ++n) ++nMarks;
        EXPECT_EQ(nMarks, nCharts) << strText;
        EXPECT_NE(page.strDom.find("<td>" + strText + "</td>"), std::string::npos) << strText;
    }
    // Another training's bookmarks are refused.
    const std::string strOther = dir.file("other.json");
    std::ofstream(strOther) << R"({"training": {"train_no": 8, "course_no": 1, )"
                               R"("start": "2026-12-22T10:00:00.000"}, "bookmarks": []})";
    const drtest::ToolRun refused =
        RunTool({"report", strRec, "-o", dir.file("other.html"), "--bookmarks", strOther});
    EXPECT_EQ(refused.nExit, 1) << refused.strErr;
    EXPECT_NE(refused.strErr.find("holds the bookmarks of training 8"), std::string::npos)
        << refused.strErr;
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.html")));

    // A bookmark that is not there, and none without a file.
    const drtest::ToolRun none = RunTool({"replay", strRec, "--to", "127.0.0.1:9", "--bookmarks",
                                          strMarks, "--from", "bookmark:nothing"},
                                         60);
    EXPECT_EQ(none.nExit, 1) << none.strErr;
    EXPECT_NE(none.strErr.find("no bookmark 'nothing'"), std::string::npos) << none.strErr;
    const drtest::ToolRun noFile =
        RunTool({"replay", strRec, "--to", "127.0.0.1:9", "--from", "bookmark:overshoot"}, 60);
    EXPECT_EQ(noFile.nExit, 2) << noFile.strErr;
    EXPECT_NE(noFile.strErr.find("--bookmarks"), std::string::npos) << noFile.strErr;
}

}  // namespace
