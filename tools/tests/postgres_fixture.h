// A PostgreSQL server of the test's own: a new cluster made by initdb in a scratch folder,
// started by pg_ctl on a Unix socket in that folder (no TCP port), stopped and removed when
// the object goes. Run as root, the server runs as an unprivileged user, as PostgreSQL
// demands.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace drtest {

class PostgresServer {
  public:
    PostgresServer() {
        char szTemplate[] = "/tmp/drtool-pg-XXXXXX";
        if (mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_strDir = szTemplate;
        if (geteuid() == 0) {
            // The user that Debian's package makes for the server, else nobody.
            const passwd* pw = getpwnam("postgres");
            if (pw == nullptr) pw = getpwnam("nobody");
            if (pw == nullptr) throw std::runtime_error("no unprivileged user to run PostgreSQL");
            m_uid = pw->pw_uid, m_gid = pw->pw_gid;
            if (chown(m_strDir.c_str(), m_uid, m_gid) != 0) {
                throw std::runtime_error("cannot hand " + m_strDir + " to the server's user");
            }
        }
        Run({PG_BINDIR "/initdb", "--no-sync", "-A", "trust", "-U", "drtool", "-E", "UTF8",
             "--locale=C", "-D", m_strDir + "/data"});
        // Durability is not tested here: no fsync, so that the server costs the suite little.
        Run({PG_BINDIR "/pg_ctl", "-D", m_strDir + "/data", "-l", m_strDir + "/log", "-w", "-o",
             "-k " + m_strDir +
                 " -c listen_addresses= -c fsync=off -c full_page_writes=off "
                 "-c synchronous_commit=off",
             "start"});
        m_bStarted = true;
        StartWatchdog();
    }
    ~PostgresServer() {
        if (m_watchdog > 0) {
            kill(m_watchdog, SIGKILL);
            waitpid(m_watchdog, nullptr, 0);
        }
        if (m_nWatchFd >= 0) close(m_nWatchFd);
        try {
            if (m_bStarted)
                Run({PG_BINDIR "/pg_ctl", "-D", m_strDir + "/data", "-m", "immediate", "-w",
                     "stop"});
        } catch (const std::exception&) {
        }
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // A connection URI to a database of the server.
    std::string Uri(const std::string& strDatabase = "postgres") const {
        return "postgresql:///" + strDatabase + "?host=" + m_strDir + "&user=drtool";
    }
    // A new, empty database; its URI.
    std::string NewDatabase(const std::string& strName) {
        Run({PG_BINDIR "/createdb", "-h", m_strDir, "-U", "drtool", strName});
        return Uri(strName);
    }
    // The server's log, for a failure's message.
    std::string Log() const {
        std::ifstream in(m_strDir + "/log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    // Runs a program of the server's as its user; throws when it fails.
    void Run(std::vector<std::string> vecArgs) const {
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs) vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        const std::string strOut = m_strDir + "/run.out";
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            if (m_uid != 0) {
                if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) {
                    _exit(126);
                }
            }
            FILE* pOut = std::fopen(strOut.c_str(), "w");
            if (pOut != nullptr) {
                dup2(fileno(pOut), 1);
                dup2(fileno(pOut), 2);
            }
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        int nStatus = 0;
        waitpid(pid, &nStatus, 0);
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            std::ifstream in(strOut);
            std::stringstream ss;
            ss << in.rdbuf();
            throw std::runtime_error(vecArgs[0] + " failed: " + ss.str());
        }
    }

    // pg_ctl leaves the server running on its own: should the test die before its destructor
    // runs (a crash, an abort, ctest's timeout), a watchdog in a session of its own sees the end
    // of a pipe only the test holds, then stops the server and removes its folder.
    void StartWatchdog() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string strScript = "read _ <&3; '" PG_BINDIR "/pg_ctl' -D '" + m_strDir +
                                      "/data' -m immediate -w stop >/dev/null 2>&1; rm -rf '" +
                                      m_strDir + "'";
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            setsid();
            if (dup2(fds[0], 3) != 3) _exit(126);
            if (m_uid != 0) {
                if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) {
                    _exit(126);
                }
            }
            execl("/bin/sh", "sh", "-c", strScript.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        m_watchdog = pid;
        m_nWatchFd = fds[1];
    }

    std::string m_strDir;
    pid_t m_watchdog = -1;
    int m_nWatchFd = -1;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_bStarted = false;
};

}  // namespace drtest
