#include "write/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "read/error.h"

namespace drtool {

namespace fs = std::filesystem;

namespace {

fs::path FolderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

}  // namespace

AtomicFile::AtomicFile(const std::string& strTarget) : m_strTarget(strTarget) {
    const fs::path target(strTarget);
    std::string strTemplate =
        (FolderOf(target) / ("." + target.filename().string() + ".drtool-XXXXXX")).string();
    const int nFd = ::mkstemp(strTemplate.data());
    if (nFd < 0) throw Error("cannot write " + strTarget + ": " + std::strerror(errno));
    // mkstemp makes the file for its owner alone.
    struct stat st {};
    mode_t nMode = 0;
    if (::stat(strTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        nMode = st.st_mode & 07777;
    } else {
        const mode_t nMask = ::umask(0);
        ::umask(nMask);
        nMode = 0666 & ~nMask;
    }
    ::fchmod(nFd, nMode);
    ::close(nFd);
    m_strPath = strTemplate;
}

AtomicFile::~AtomicFile() {
    if (!m_bCommitted) ::unlink(m_strPath.c_str());
}

void AtomicFile::Commit() {
    const int nFd = ::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    const bool bSynced = nFd >= 0 && ::fsync(nFd) == 0;
    const int nErrno = errno;
    if (nFd >= 0) ::close(nFd);
    if (!bSynced) throw Error("cannot write " + m_strTarget + ": " + std::strerror(nErrno));
    if (std::rename(m_strPath.c_str(), m_strTarget.c_str()) != 0) {
        throw Error("cannot put " + m_strTarget + " in place: " + std::strerror(errno));
    }
    m_bCommitted = true;
    // The rename itself on the disk too. A folder that cannot be opened or synced leaves the
    // new name in the kernel's hands, as any write does.
    const int nDir = ::open(FolderOf(m_strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDir >= 0) {
        ::fsync(nDir);
        ::close(nDir);
    }
}

}  // namespace drtool
