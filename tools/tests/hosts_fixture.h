// One training on three hosts, each a process of its own that loads its own copy of the
// recorder from its own folder: A and B exchange UDP messages through relays that drop,
// duplicate, swap and delay known messages; C sends to A directly and receives nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_messages.h"
#include "recorded_fixture.h"
#include "recorder_probe.h"
#include "test_support.h"

extern char** environ;

namespace hoststest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a relay does to the datagrams that pass it, by their number in arrival order.
struct RelayPlan {
    std::set<int> setDrop, setDuplicate;
    std::set<int> setSwap;  // i: datagram i goes on after datagram i + 1
    int nDelayMs = 0;       // every datagram, after the ones it waits for
};

inline int BoundSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int nBuffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("bind failed");
    }
    return fd;
}

inline int PortOf(int fd) {
    sockaddr_in addr{};
    socklen_t nLen = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    return ntohs(addr.sin_port);
}

// Takes datagrams on a port of its own and passes them on to another, as the plan says.
class Relay {
  public:
    Relay(int nToPort, RelayPlan plan) : m_plan(std::move(plan)) {
        m_fdIn = BoundSocket();
        timeval tv{0, 20000};
        setsockopt(m_fdIn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_fdOut = socket(AF_INET, SOCK_DGRAM, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_to.sin_port = htons(static_cast<uint16_t>(nToPort));
        m_receiver = std::thread([this] { Receive(); });
        m_forwarder = std::thread([this] { Forward(); });
    }
    ~Relay() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_receiver.join();
        m_forwarder.join();
        close(m_fdIn);
        close(m_fdOut);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return PortOf(m_fdIn); }
    // Waits until every datagram taken so far has gone on.
    void Drain() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10),
                      [&] { return m_deqQueue.empty() && !m_bHolding && !m_bSending; });
    }

  private:
    struct Due {
        Clock::time_point at;
        std::string strBytes;
    };

    void Receive() {
        std::vector<char> vecBuffer(65536);
        std::string strHeld;
        for (int i = 0;; ++i) {
            ssize_t n = -1;
            while (n < 0) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_bStop) return;
                }
                n = recv(m_fdIn, vecBuffer.data(), vecBuffer.size(), 0);
            }
            const Clock::time_point at = Clock::now() + std::chrono::milliseconds(m_plan.nDelayMs);
            std::string strBytes(vecBuffer.data(), static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_plan.setDrop.count(i) != 0) continue;
            if (m_plan.setSwap.count(i) != 0) {
                strHeld = std::move(strBytes);
                m_bHolding = true;
                continue;
            }
            const int nCopies = m_plan.setDuplicate.count(i) != 0 ? 2 : 1;
            for (int c = 0; c < nCopies; ++c) m_deqQueue.push_back({at, strBytes});
            if (m_bHolding) {
                m_deqQueue.push_back({at, std::move(strHeld)});
                m_bHolding = false;
            }
            m_cv.notify_all();
        }
    }

    void Forward() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_bStop || !m_deqQueue.empty(); });
            if (m_bStop) return;
            Due due = std::move(m_deqQueue.front());
            m_deqQueue.pop_front();
            m_bSending = true;
            lock.unlock();
            std::this_thread::sleep_until(due.at);
            sendto(m_fdOut, due.strBytes.data(), due.strBytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
            lock.lock();
            m_bSending = false;
            m_cv.notify_all();
        }
    }

    RelayPlan m_plan;
    int m_fdIn = -1, m_fdOut = -1;
    sockaddr_in m_to{};
    // Guarded by m_mutex: the datagrams waiting to go on, whether one is held back or on its
    // way, the stop.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Due> m_deqQueue;
    bool m_bHolding = false, m_bSending = false;
    bool m_bStop = false;
    std::thread m_receiver, m_forwarder;
};

// One host process: its folder with its copy of the recorder, and the pipes that pace it.
class Host {
  public:
    Host(const fs::path& folder, int nTrainNo, int nCourseNo, int nHostId, int fdRecv,
         int nSendPort, int nCount, int nIntervalUs)
        : m_folder(folder) {
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(DATA_RECORD_LIB_DIR)) {
            if (entry.path().filename().string().find(".so") != std::string::npos) {
                fs::copy(entry.path(), folder / entry.path().filename(),
                         fs::copy_options::copy_symlinks);
            }
        }
        int fdToHost[2], fdFromHost[2];
        if (pipe(fdToHost) != 0 || pipe(fdFromHost) != 0) throw std::runtime_error("pipe");
        m_fdCtrl = fdToHost[1];
        m_fdReply = fdFromHost[0];
        std::vector<std::string> vecArgs = {PEER_HOST_PATH,
                                            (folder / "libData_Record.so").string(),
                                            std::to_string(nTrainNo),
                                            std::to_string(nCourseNo),
                                            std::to_string(nHostId),
                                            std::to_string(fdRecv),
                                            std::to_string(nSendPort),
                                            std::to_string(nCount),
                                            std::to_string(nIntervalUs),
                                            std::to_string(fdToHost[0]),
                                            std::to_string(fdFromHost[1])};
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs) vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        if (posix_spawn(&m_pid, PEER_HOST_PATH, nullptr, nullptr, vecArgv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the host program");
        }
        close(fdToHost[0]);
        close(fdFromHost[1]);
    }
    ~Host() {
        if (m_pid > 0) {
            close(m_fdCtrl);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_fdReply);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void Expect(char c) {
        char got = 0;
        if (read(m_fdReply, &got, 1) != 1 || got != c) {
            throw std::runtime_error(std::string("the host did not report '") + c + "'");
        }
    }
    void Go() {
        const char c = 'g';
        if (write(m_fdCtrl, &c, 1) != 1) throw std::runtime_error("the host is gone");
    }
    int Wait() {
        close(m_fdCtrl);
        int nStatus = 0;
        waitpid(m_pid, &nStatus, 0);
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    }
    // The one recording in the host's Record_Data folder.
    std::string File() const {
        std::vector<std::string> vec;
        for (const auto& entry : fs::directory_iterator(m_folder / "Record_Data")) {
            if (entry.path().extension() == ".db") vec.push_back(entry.path().string());
        }
        if (vec.size() != 1) throw std::runtime_error("expected one recording per host");
        return vec[0];
    }

  private:
    fs::path m_folder;
    pid_t m_pid = -1;
    int m_fdCtrl = -1, m_fdReply = -1;
};

// The training: what each relay was told to do, and the three hosts' files.
struct Training {
    static constexpr int kCount = 300;        // messages each host sends
    static constexpr int kIntervalUs = 4000;  // between two of them
    static constexpr int kDelayMs = 25;       // the relays' delay
    // A relay sleeps at least its delay and wakes late on a loaded machine, never early: a
    // latency may exceed the delay by this much, still short of two messages' spacing.
    static constexpr int kLateWakeMs = 7;
    RelayPlan planAB, planBA;
    std::string strFileA, strFileB, strFileC;
};

// Runs the training in folders hostA, hostB and hostC below dir.
inline Training RunTraining(const fs::path& dir, int nTrainNo, int nCourseNo) {
    Training training;
    // No heartbeat is touched: they all have the same bytes (i % 25 == 0).
    training.planAB = {{17, 56, 123, 201}, {40, 160}, {90, 251}, Training::kDelayMs};
    training.planBA = {{3, 99, 260}, {71, 72, 180}, {33, 140, 222}, Training::kDelayMs};
    const int fdA = BoundSocket(), fdB = BoundSocket(), fdC = BoundSocket();
    {
        Relay toB(PortOf(fdB), training.planAB), toA(PortOf(fdA), training.planBA);
        std::vector<std::unique_ptr<Host>> vecHosts;
        vecHosts.push_back(std::make_unique<Host>(dir / "hostA", nTrainNo, nCourseNo, 1, fdA,
                                                  toB.Port(), Training::kCount,
                                                  Training::kIntervalUs));
        vecHosts.push_back(std::make_unique<Host>(dir / "hostB", nTrainNo, nCourseNo, 2, fdB,
                                                  toA.Port(), Training::kCount,
                                                  Training::kIntervalUs));
        // C talks to A directly, at its own pace: A receives more than B sends it.
        vecHosts.push_back(std::make_unique<Host>(dir / "hostC", nTrainNo, nCourseNo, 3, fdC,
                                                  PortOf(fdA), Training::kCount / 3,
                                                  Training::kIntervalUs * 3));
        for (auto& pHost : vecHosts) pHost->Expect('r');
        for (auto& pHost : vecHosts) pHost->Go();
        for (auto& pHost : vecHosts) pHost->Expect('s');
        toB.Drain();
        toA.Drain();
        // The last datagrams reach the hosts and their recorders.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto& pHost : vecHosts) pHost->Go();
        for (auto& pHost : vecHosts) {
            if (pHost->Wait() != 0) throw std::runtime_error("a host failed");
        }
        training.strFileA = vecHosts[0]->File();
        training.strFileB = vecHosts[1]->File();
        training.strFileC = vecHosts[2]->File();
    }
    close(fdA);
    close(fdB);
    close(fdC);
    return training;
}

// A run of drtool that must end with this exit status and say this on standard error, with
// output only when it worked.
struct ToolCase {
    const char* szCase;
    std::vector<std::string> vecArgs;
    int nExit;
    std::string strErr;
};
inline void ExpectRuns(const std::string& strVerb, const std::vector<ToolCase>& vecCases) {
    for (const ToolCase& c : vecCases) {
        std::vector<std::string> vecArgs = {strVerb};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        const drtest::ToolRun run = drtest::RunTool(vecArgs);
        EXPECT_EQ(run.nExit, c.nExit) << c.szCase << ": " << run.strErr;
        EXPECT_NE(run.strErr.find(c.strErr), std::string::npos) << c.szCase << ": " << run.strErr;
        EXPECT_EQ(run.strOut.empty(), c.nExit != 0) << c.szCase;
    }
}

// The training of RunTraining, once for the tests of one program run.
class ThreeHosts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_pDir = new testsupport::TempDir("hosts");
        s_nTrainNo = testsupport::UniqueTrainNo();
        s_pTraining = new Training(RunTraining(s_pDir->path(), s_nTrainNo, kCourse));
    }
    static void TearDownTestSuite() {
        delete s_pTraining;
        delete s_pDir;
    }

    // A copy of B's file with every stamp moved by nShiftMs, as if B's clock ran that far ahead.
    static std::string ShiftedCopyOfB(int64_t nShiftMs) {
        return ShiftedCopy(s_pTraining->strFileB, nShiftMs);
    }
    // A copy of a host's file with every stamp moved by nShiftMs, as if that host's clock ran
    // that far ahead.
    static std::string ShiftedCopy(const std::string& strFile, int64_t nShiftMs) {
        const std::string strPath = s_pDir->file(
            std::filesystem::path(strFile).parent_path().parent_path().filename().string() +
            "-shifted-" + std::to_string(nShiftMs) + ".db");
        std::filesystem::copy_file(strFile, strPath,
                                   std::filesystem::copy_options::overwrite_existing);
        testsupport::ReadBack rw(strPath, SQLITE_OPEN_READWRITE);
        const std::string strShift = std::to_string(nShiftMs);
        for (const char* szTable :
             {"记录_TCP输入", "记录_UDP输入", "记录_TCP输出", "记录_UDP输出", "记录_UDP视景"}) {
            rw.exec(std::string("update ") + szTable + " set 存储时间 = 存储时间 + " + strShift);
            // The stamps stay within their day: the tests move them away from midnight.
            EXPECT_EQ(rw.scalar(std::string("select count(*) from ") + szTable +
                                " where 存储时间 not between 0 and 86399999"),
                      0);
        }
        rw.exec("update 记录_训练数据 set 开始时间 = 开始时间 + " + strShift +
                ", 结束时间 = 结束时间 + " + strShift);
        return strPath;
    }

    static constexpr int kCourse = 6;
    static inline testsupport::TempDir* s_pDir = nullptr;
    static inline int s_nTrainNo = 0;
    static inline Training* s_pTraining = nullptr;
};

}  // namespace hoststest
