// Trainings recorded by the recorder itself for drtool's tests, with what was sent, and a
// UDP receiver for the replays.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_clock.h"
#include "recorder_probe.h"
#include "test_support.h"

extern char** environ;

namespace drtest {

struct Planned {
    int nKind, nCommand, nLength;
};

struct Sent {
    int nKind, nCommand, nLength;
    int nSeq;
    std::string strStored;  // the bytes the recorder keeps: the length plus 32, at most 1024
    // The host's message as a reader must take it from the record: the length the host gave,
    // or all 1024 bytes of a full record.
    std::string Host() const {
        return strStored.size() < 1024
                   ? strStored.substr(0, static_cast<size_t>(std::max(nLength, 0)))
                   : strStored;
    }
};

// The bytes a message of testsupport::Message leaves in the file.
inline std::string Stored(const std::vector<unsigned char>& vecMsg, int nLength) {
    const size_t n = static_cast<size_t>(std::min(nLength + 32, 1024));
    return std::string(reinterpret_cast<const char*>(vecMsg.data()), n);
}

struct SystemList {
    int nKind;
    std::vector<int> vecIDs;
};

// One training recorded into its file, removed again when the object goes.
class Recorded {
  public:
    static constexpr int kCourse = 4;

    // Records the messages in order, pausing nGapMs after each, with the identifier lists.
    Recorded(const std::vector<Planned>& vecPlanned, int nGapMs,
             const std::vector<SystemList>& vecSystems = {}) {
        m_nTrainNo = testsupport::UniqueTrainNo();
        m_nDateBefore = testsupport::LocalNow().nDate;
        {
            CqoData_Record rec;
            rec.Start_Record(m_nTrainNo, kCourse, 0);
            for (SystemList sys : vecSystems) {
                rec.Record_Training_SysID(m_nTrainNo, sys.vecIDs.data(),
                                          static_cast<int>(sys.vecIDs.size()), sys.nKind);
            }
            int nSeq = 0;
            for (const Planned& planned : vecPlanned) {
                const auto vecMsg =
                    testsupport::Message(planned.nCommand, 77, nSeq, planned.nLength);
                rec.Record_Data(vecMsg.data(), planned.nLength, planned.nKind);
                m_vecSent.push_back({planned.nKind, planned.nCommand, planned.nLength, nSeq,
                                     Stored(vecMsg, planned.nLength)});
                ++nSeq;
                if (nGapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nGapMs));
            }
            rec.Stop_Record(m_nTrainNo, 0, 0);
        }
        m_nDateAfter = testsupport::LocalNow().nDate;
        const auto vecFiles = testsupport::TrainingFiles(m_nTrainNo, kCourse);
        if (vecFiles.size() != 1) throw std::runtime_error("expected one file per training");
        m_strFile = vecFiles[0];
    }
    ~Recorded() { testsupport::RemoveTrainingFiles(m_nTrainNo, kCourse); }
    Recorded(const Recorded&) = delete;
    Recorded& operator=(const Recorded&) = delete;

    const std::string& File() const { return m_strFile; }
    int TrainNo() const { return m_nTrainNo; }
    const std::vector<Sent>& SentMessages() const { return m_vecSent; }
    int DateBefore() const { return m_nDateBefore; }
    int DateAfter() const { return m_nDateAfter; }

    // (date, time) of every row of one kind, in rowid order, read with SQLite directly.
    std::vector<std::pair<int64_t, int64_t>> Times(int nKind) const {
        static const char* const kTables[] = {
            "", "记录_TCP输入", "记录_UDP输入", "记录_TCP输出", "记录_UDP输出", "记录_UDP视景"};
        testsupport::ReadBack rb(m_strFile);
        std::vector<std::pair<int64_t, int64_t>> vec;
        for (const auto& row : rb.rows(std::string("select 记录日期, 存储时间 from ") +
                                       kTables[nKind] + " order by rowid")) {
            vec.emplace_back(row[0].nInt, row[1].nInt);
        }
        return vec;
    }

  private:
    int m_nTrainNo = 0;
    int m_nDateBefore = 0, m_nDateAfter = 0;
    std::string m_strFile;
    std::vector<Sent> m_vecSent;
};

// Collects the datagrams sent to a port of 127.0.0.1.
class UdpReceiver {
  public:
    UdpReceiver() {
        m_nSocket = socket(AF_INET, SOCK_DGRAM, 0);
        int nBuffer = 4 << 20;
        setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
        timeval tv{0, 50000};
        setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("bind failed");
        }
        socklen_t nLen = sizeof addr;
        getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~UdpReceiver() {
        m_bStop = true;
        m_thread.join();
        close(m_nSocket);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecDatagrams.size();
    }
    // Waits until n datagrams have come, or a few seconds have passed.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return m_vecDatagrams.size() >= n; });
    }
    std::vector<std::string> Datagrams() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecDatagrams;
    }
    // When each datagram came, in the order they came.
    std::vector<std::chrono::steady_clock::time_point> Arrivals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecArrivals;
    }

  private:
    void Loop() {
        std::vector<char> vecBuffer(65536);
        while (!m_bStop) {
            const ssize_t n = recv(m_nSocket, vecBuffer.data(), vecBuffer.size(), 0);
            if (n < 0) continue;  // the timeout: look at the stop flag again
            const auto arrival = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecDatagrams.emplace_back(vecBuffer.data(), static_cast<size_t>(n));
            m_vecArrivals.push_back(arrival);
            m_cv.notify_all();
        }
    }

    int m_nSocket = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_vecDatagrams;
    std::vector<std::chrono::steady_clock::time_point> m_vecArrivals;
    std::thread m_thread;
};

// A copy of a real recording with the times a test chooses: the training row from start to
// end, and row r (from 1) of every kind at nFirstMs + (r - 1) * nStepMs after the midnight
// that begins nStartDate, on the following dates past midnight (within one month).
struct Times {
    int64_t nStartDate, nStartMs, nEndDate, nEndMs, nFirstMs, nStepMs;
};
inline std::string Retimed(const testsupport::TempDir& dir, const std::string& strName,
                           const std::string& strFrom, const Times& t) {
    const std::string strPath = dir.file(strName);
    std::filesystem::copy_file(strFrom, strPath);
    testsupport::ReadBack rw(strPath, SQLITE_OPEN_READWRITE);
    const std::string strD = std::to_string(t.nStartDate);
    const std::string strX =
        "(" + std::to_string(t.nFirstMs) + " + (rowid - 1) * " + std::to_string(t.nStepMs) + ")";
    rw.exec("update 记录_训练数据 set 开始日期 = " + strD + ", 开始时间 = " +
            std::to_string(t.nStartMs) + ", 结束日期 = " + std::to_string(t.nEndDate) +
            ", 结束时间 = " + std::to_string(t.nEndMs));
    for (const char* szTable :
         {"记录_TCP输入", "记录_UDP输入", "记录_TCP输出", "记录_UDP输出", "记录_UDP视景"}) {
        rw.exec(std::string("update ") + szTable + " set 记录日期 = " + strD + " + " + strX +
                " / 86400000, 存储时间 = " + strX + " % 86400000");
    }
    return strPath;
}

// SQL assignments that set a stored date and time to another one moved by nAddMs, carried
// across midnight as the recorder's own stamps are: the tests record at the hour they run.
inline std::string SetStampTo(const std::string& strDateColumn, const std::string& strMsColumn,
                              const std::string& strFromDate, const std::string& strFromMs,
                              int64_t nAddMs) {
    const std::string strD = "(" + strFromDate + ")";
    const std::string strAt = "(strftime('%s', printf('%04d-%02d-%02d', " + strD + " / 10000, " +
                              strD + " / 100 % 100, " + strD + " % 100)) * 1000 + (" + strFromMs +
                              ") + " + std::to_string(nAddMs) + ")";
    return strDateColumn + " = cast(strftime('%Y%m%d', " + strAt +
           " / 1000, 'unixepoch') as integer), " + strMsColumn + " = " + strAt + " % 86400000";
}

// nCount udp-in messages recorded, then given the times a test chooses, in a folder of
// their own.
struct RetimedTraining {
    RetimedTraining(int nCount, const Times& times)
        : training(std::vector<Planned>(static_cast<size_t>(nCount), Planned{2, 0x2001, 20}), 0),
          dir("drtool-retimed"),
          strFile(Retimed(dir, "retimed.db", training.File(), times)) {}
    Recorded training;
    testsupport::TempDir dir;
    std::string strFile;
};

inline std::string Slurp(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// drtool run as a user runs it.
struct ToolRun {
    int nExit = -1;
    std::string strOut, strErr;
};
// A run that has not ended after nTimeoutS seconds is killed and gets the exit kTimedOut.
constexpr int kTimedOut = -2;
// Any program, found on PATH as a shell finds it, run the same way.
// With nInterruptMs >= 0 the run gets SIGINT (as from Ctrl-C) that long after its start.
inline ToolRun RunProgram(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                          int nTimeoutS = 300, int nInterruptMs = -1) {
    testsupport::TempDir dir("drtool-run");
    const std::string strOut = dir.file("out"), strErr = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> vecAll = {strProgram};
    vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> vecArgv;
    for (std::string& str : vecAll) vecArgv.push_back(str.data());
    vecArgv.push_back(nullptr);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawnp(&pid, strProgram.c_str(), &actions, nullptr, vecArgv.data(), environ) == 0) {
        int nStatus = 0;
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::seconds(nTimeoutS);
        bool bTimedOut = false;
        while (waitpid(pid, &nStatus, WNOHANG) == 0) {
            if (nInterruptMs >= 0 && std::chrono::steady_clock::now() >=
                                         started + std::chrono::milliseconds(nInterruptMs)) {
                kill(pid, SIGINT);
                nInterruptMs = -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &nStatus, 0);
                bTimedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.nExit = bTimedOut            ? kTimedOut
                    : WIFEXITED(nStatus) ? WEXITSTATUS(nStatus)
                                         : 128 + WTERMSIG(nStatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.strOut = Slurp(strOut);
    run.strErr = Slurp(strErr);
    return run;
}

inline ToolRun RunTool(const std::vector<std::string>& vecArgs, int nTimeoutS = 300,
                       int nInterruptMs = -1) {
    return RunProgram(DRTOOL_PATH, vecArgs, nTimeoutS, nInterruptMs);
}

}  // namespace drtest
