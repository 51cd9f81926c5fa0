// Several applications installed in one folder share its "Record_Data/": host processes that
// load the same library file and start the same training at one instant each get a file of
// their own, which holds one training row and only their own messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "library_copy.h"
#include "record_tables.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadBack;
using testsupport::Row;

namespace {

constexpr int kTrain = 21, kCourse = 1;
constexpr int kHosts = 5, kRounds = 3, kMessages = 600;

// The hosts' side of the start: one pipe on which they say they are ready, and one per round
// whose end releases them all in the same instant.
class StartGate {
  public:
    StartGate() {
        Open(m_ready);
        for (auto& go : m_go) Open(go);
    }
    ~StartGate() {
        for (int nFd : {m_ready[0], m_ready[1]}) CloseFd(nFd);
        for (auto& go : m_go) {
            CloseFd(go[0]);
            CloseFd(go[1]);
        }
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // The descriptors a host inherits: its side of the ready pipe, the read side of each round.
    std::vector<std::string> HostArgs() const {
        std::vector<std::string> vec{std::to_string(m_ready[1])};
        for (const auto& go : m_go) vec.push_back(std::to_string(go[0]));
        return vec;
    }
    void Inherit() const {
        fcntl(m_ready[1], F_SETFD, 0);
        for (const auto& go : m_go) fcntl(go[0], F_SETFD, 0);
    }
    // After the hosts have started: only they hold these ends.
    void HostsStarted() {
        CloseFd(m_ready[1]);
        for (auto& go : m_go) CloseFd(go[0]);
    }
    // Waits until every host is ready for the round, then releases them together. False when a
    // host ended or did not get ready within a minute.
    bool Release(int nRound) {
        for (int nReady = 0; nReady < kHosts;) {
            pollfd pfd{m_ready[0], POLLIN, 0};
            if (poll(&pfd, 1, 60000) <= 0) return false;
            char byBuf[kHosts];
            const ssize_t n = read(m_ready[0], byBuf, size_t(kHosts - nReady));
            if (n <= 0) return false;
            nReady += int(n);
        }
        CloseFd(m_go[size_t(nRound)][1]);
        return true;
    }

  private:
    static void Open(int (&fds)[2]) {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    static void CloseFd(int& nFd) {
        if (nFd >= 0) close(nFd);
        nFd = -1;
    }
    int m_ready[2] = {-1, -1};
    int m_go[kRounds][2];
};

struct Host {
    pid_t pid = -1;
    std::string strErrFile;
};

std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One message as the host tags it: its process, its round and its sequence number.
struct Tag {
    int nPid, nRound, nSeq;
};
Tag TagOf(const std::string& strBlob) {
    Tag tag{-1, -1, -1};
    if (strBlob.size() >= 14) {
        std::memcpy(&tag.nPid, strBlob.data() + 2, 4);
        std::memcpy(&tag.nRound, strBlob.data() + 6, 4);
        std::memcpy(&tag.nSeq, strBlob.data() + 10, 4);
    }
    return tag;
}

TEST(SharedFolder, HostsStartedAtOneInstantEachGetAFileOfTheirOwn) {
    testsupport::TempDir dir("shared");
    const fs::path app = dir.path() / "app";
    testsupport::CopyLibraries(DATA_RECORD_LIB_DIR, app);
    const std::string strLib = (app / "libData_Record.so").string();

    StartGate gate;
    std::vector<std::string> vecArgs = {SHARED_FOLDER_HOST, strLib, std::to_string(kTrain),
                                        std::to_string(kCourse), std::to_string(kMessages)};
    for (const std::string& strArg : gate.HostArgs()) vecArgs.push_back(strArg);
    std::vector<char*> vecArgv;
    for (std::string& strArg : vecArgs) vecArgv.push_back(strArg.data());
    vecArgv.push_back(nullptr);

    std::vector<Host> hosts(kHosts);
    gate.Inherit();
    for (int h = 0; h < kHosts; ++h) {
        hosts[size_t(h)].strErrFile = dir.file("host-" + std::to_string(h) + ".err");
        const char* szErr = hosts[size_t(h)].strErrFile.c_str();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int nErr = open(szErr, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (nErr < 0 || dup2(nErr, STDERR_FILENO) < 0) _exit(120);
            execv(vecArgv[0], vecArgv.data());
            _exit(121);
        }
        hosts[size_t(h)].pid = pid;
    }
    gate.HostsStarted();
    bool bReleased = true;
    for (int r = 0; r < kRounds && bReleased; ++r) bReleased = gate.Release(r);

    std::set<int> setPids;
    for (const Host& host : hosts) {
        int nStatus = 0;
        ASSERT_EQ(waitpid(host.pid, &nStatus, 0), host.pid);
        const std::string strErr = ReadText(host.strErrFile);
        // The output goes on to this test's log, where a sanitizer report would show.
        std::fputs(strErr.c_str(), stderr);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            << "host " << host.pid << ": status " << nStatus;
        // No database failure, no loss, no taken name reported.
        EXPECT_EQ(strErr, "") << "host " << host.pid;
        setPids.insert(int(host.pid));
    }
    ASSERT_TRUE(bReleased) << "a host never got ready";

    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        const std::string strPrefix =
            std::to_string(kTrain + r) + "-" + std::to_string(kCourse) + "-";
        std::vector<fs::path> vecFiles;
        for (const auto& entry : fs::directory_iterator(app / "Record_Data")) {
            const std::string strName = entry.path().filename().string();
            if (strName.rfind(strPrefix, 0) == 0) vecFiles.push_back(entry.path());
        }
        // One file per host and nothing else: no journal, no claim left over.
        ASSERT_EQ(vecFiles.size(), size_t(kHosts));
        std::map<int, fs::path> fileOf;  // host -> its file
        for (const fs::path& file : vecFiles) {
            SCOPED_TRACE(file.filename().string());
            EXPECT_EQ(file.extension(), ".db");
            ReadBack rb(file.string());
            EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
            const auto vecRows = rb.rows("select 训练号, 课程号 from 记录_训练数据");
            ASSERT_EQ(vecRows.size(), 1u);
            EXPECT_EQ(vecRows[0][0].nInt, kTrain + r);
            EXPECT_EQ(vecRows[0][1].nInt, kCourse);
            // Every message of one host, once, in its kind's table and in order.
            int nPid = -1;
            std::vector<int> vecSeen(kMessages, 0);
            for (int nKind = 1; nKind <= 5; ++nKind) {
                int nLast = -1;
                const std::string strSQL = std::string("select ") + record_tables::kPayload +
                                           " from " + record_tables::kMessages[nKind - 1] +
                                           " order by rowid";
                for (const Row& row : rb.rows(strSQL)) {
                    const Tag tag = TagOf(row[0].strBytes);
                    if (nPid < 0) nPid = tag.nPid;
                    ASSERT_EQ(tag.nPid, nPid) << "messages of two hosts in one file";
                    EXPECT_EQ(tag.nRound, r);
                    ASSERT_TRUE(tag.nSeq >= 0 && tag.nSeq < kMessages) << tag.nSeq;
                    EXPECT_EQ(1 + tag.nSeq % 5, nKind) << tag.nSeq;
                    EXPECT_GT(tag.nSeq, nLast);
                    nLast = tag.nSeq;
                    ++vecSeen[size_t(tag.nSeq)];
                }
            }
            for (int nSeq = 0; nSeq < kMessages; ++nSeq) {
                ASSERT_EQ(vecSeen[size_t(nSeq)], 1) << "message " << nSeq;
            }
            EXPECT_EQ(setPids.count(nPid), 1u) << "not one of the hosts: " << nPid;
            EXPECT_TRUE(fileOf.emplace(nPid, file).second) << "host " << nPid << " has two files";
        }
        EXPECT_EQ(fileOf.size(), size_t(kHosts));
    }
}

}  // namespace
