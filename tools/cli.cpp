#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace drtool {

void FilterArgs::AddTo(CLI::App* pApp) {
    pApp->add_option("--kinds", vecKinds,
                     "kinds to take: 1-5 or tcp-in,udp-in,tcp-out,udp-out,udp-view")
        ->delimiter(',');
    pApp->add_option("--command", vecCommands, "command numbers to take, decimal or 0x hex")
        ->delimiter(',');
    pApp->add_option("--from", strFrom,
                     "from this time: HH:MM[:SS[.mmm]] or +SECONDS after the start");
    pApp->add_option("--until", strUntil, "up to this time, included; same forms as --from");
}

Filter FilterArgs::Make(const Recording& rec) const {
    Filter filter;
    filter.setKinds = ParseKinds(vecKinds);
    for (const std::string& str : vecCommands) filter.setCommands.insert(ParseCommand(str));
    if (!strFrom.empty()) filter.nFrom = rec.ParseTimePoint(strFrom);
    if (!strUntil.empty()) filter.nUntil = rec.ParseTimePoint(strUntil);
    return filter;
}

void OpenArgs::AddTo(CLI::App* pApp) {
    pApp->add_flag("--lenient", bLenient,
                   "read tables whose text differs from the recorder's, with a warning");
}

OpenOptions OpenArgs::Options() const {
    OpenOptions options;
    options.bLenient = bLenient;
    options.pWarnings = &std::cerr;
    return options;
}

namespace {

bool IsInput(const struct stat& st, const std::vector<FileId>& vecInputs) {
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return std::find(vecInputs.begin(), vecInputs.end(), id) != vecInputs.end();
}

}  // namespace

Output::Output(const std::string& strPath, const std::vector<FileId>& vecInputs)
    : m_strPath(strPath) {
    struct stat st {};
    if (strPath.empty() || strPath == "-") {
        // "drtool export F >> F" would append to the recording while it is read.
        if (::fstat(STDOUT_FILENO, &st) == 0 && IsInput(st, vecInputs)) {
            throw Error("standard output is the recording being read; choose another output");
        }
        return;
    }
    if (::stat(strPath.c_str(), &st) == 0) {
        if (IsInput(st, vecInputs)) {
            throw Error(strPath + ": is the recording being read; choose another output");
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or a FIFO (/dev/null, a pipe) is written to; only a file is replaced.
            m_file.open(strPath, std::ios::binary);
            if (!m_file) throw Error("cannot write " + strPath);
            return;
        }
    }
    namespace fs = std::filesystem;
    const fs::path path(strPath);
    std::string strTemplate =
        (path.parent_path() / ("." + path.filename().string() + ".drtool-XXXXXX")).string();
    const int nFd = ::mkstemp(strTemplate.data());
    if (nFd < 0) throw Error("cannot write " + strPath + ": " + std::strerror(errno));
    // As a file created in its place would be: the mode of the file it replaces, or the umask's.
    mode_t nMode = st.st_mode & 07777;
    if (!S_ISREG(st.st_mode)) {
        const mode_t nMask = ::umask(0);
        ::umask(nMask);
        nMode = 0666 & ~nMask;
    }
    ::fchmod(nFd, nMode);
    ::close(nFd);
    m_strTemp = strTemplate;
    m_file.open(m_strTemp, std::ios::binary | std::ios::trunc);
    if (!m_file) {
        ::unlink(m_strTemp.c_str());
        throw Error("cannot write " + strPath);
    }
}

Output::~Output() {
    if (m_strTemp.empty()) return;
    m_file.close();
    ::unlink(m_strTemp.c_str());
}

std::ostream& Output::Stream() {
    return m_file.is_open() ? m_file : std::cout;
}

void Output::Commit() {
    if (!m_file.is_open()) {
        std::cout.flush();
        CheckStream(std::cout);
        return;
    }
    m_file.close();
    if (m_file.fail()) throw Error("writing " + m_strPath + " failed");
    if (m_strTemp.empty()) return;
    if (::rename(m_strTemp.c_str(), m_strPath.c_str()) != 0) {
        throw Error("cannot put " + m_strPath + " in place: " + std::strerror(errno));
    }
    m_strTemp.clear();
}

}  // namespace drtool
