// Child processes for the tests, and the recorder's debug lines they give back.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Runs fnChild in a child process whose standard error comes back as text; the child ends
// with fnChild's result. Called while the test process has no other thread.
template <typename F>
std::pair<int, std::string> RunChild(F fnChild) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        _exit(fnChild());
    }
    close(fds[1]);
    std::string strErr;
    char szBuf[4096];
    for (ssize_t n; (n = read(fds[0], szBuf, sizeof szBuf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        strErr.append(szBuf, size_t(n));
    }
    close(fds[0]);
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    // The child's output goes on to this test's log, where a sanitizer report would show.
    std::fputs(strErr.c_str(), stderr);
    return {nStatus, strErr};
}

inline std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) vecLines.push_back(strLine);
    return vecLines;
}

// The sum of the counts in the recorder's lines about training nTrain that end with strEnd,
// as "Data_Record: training 7: 31204 messages not written (database is locked), dropped".
inline size_t CountedIn(const std::vector<std::string>& vecLines, int nTrain,
                        const std::string& strEnd) {
    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    size_t nSum = 0;
    for (const std::string& strLine : vecLines) {
        if (strLine.rfind(strPrefix, 0) != 0 || strLine.size() < strEnd.size() ||
            strLine.compare(strLine.size() - strEnd.size(), strEnd.size(), strEnd) != 0) {
            continue;
        }
        nSum += std::stoul(strLine.substr(strPrefix.size()));
    }
    return nSum;
}

}  // namespace testsupport
