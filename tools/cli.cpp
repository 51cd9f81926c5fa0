#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <tuple>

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

Filter FilterArgs::Make(Recording& rec) const {
    Filter filter;
    filter.setKinds = ParseKinds(vecKinds);
    for (const std::string& str : vecCommands) filter.setCommands.insert(ParseCommand(str));
    std::tie(filter.nFrom, filter.nUntil) = rec.ParseWindow(strFrom, strUntil);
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

// True when the filter chooses at least one message; stops at the first.
bool ChoosesAny(Recording& rec, const Filter& filter) {
    struct Found {};
    try {
        rec.ForEach(
            filter, [](const Message&) { throw Found{}; }, false);
    } catch (const Found&) {
        return true;
    }
    return false;
}

}  // namespace

std::string WhyNothing(Recording& rec, const Filter& filter) {
    Filter kinds;
    kinds.setKinds = filter.setKinds;
    if (!ChoosesAny(rec, kinds)) {
        return filter.setKinds.empty() ? "the recording holds no messages"
                                       : "the chosen kinds hold no messages";
    }
    Filter commands = kinds;
    commands.setCommands = filter.setCommands;
    if (!ChoosesAny(rec, commands)) return "no message of the chosen kinds has a chosen command";
    const auto [nStart, nEnd] = rec.Span();
    return "no chosen message lies in the window from " +
           FormatPoint(filter.nFrom.value_or(nStart)) + " to " +
           FormatPoint(filter.nUntil.value_or(nEnd));
}

void ZoneArgs::AddTo(CLI::App* pApp) {
    pApp->add_option("--tz", strZone,
                     "the time zone the recording was made in, as an IANA name "
                     "(Europe/Berlin); default: this machine's");
    pApp->add_flag("--utc", bUtc, "give the ISO 8601 times in UTC");
}

IsoClock ZoneArgs::Make() const {
    return IsoClock(strZone, bUtc);
}

void SetExamples(CLI::App* pCommand, const std::vector<std::string>& vecExamples) {
    std::string strFooter = "Examples:";
    for (const std::string& str : vecExamples) strFooter += "\n  " + str;
    pCommand->footer(strFooter + "\n");
}

std::vector<FileId> FileIds(const std::vector<std::string>& vecPaths) {
    std::vector<FileId> vecIds;
    for (const std::string& str : vecPaths) {
        struct stat st {};
        if (::stat(str.c_str(), &st) == 0) {
            vecIds.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        }
    }
    return vecIds;
}

Output::Output(const std::string& strPath, const std::vector<FileId>& vecInputs)
    : m_strPath(strPath), m_nUncaught(std::uncaught_exceptions()) {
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
    if (std::uncaught_exceptions() <= m_nUncaught) {
        try {
            Commit();
        } catch (const Error& e) {
            std::cerr << "drtool: " << TerminalText(e.what()) << "\n";
        }
    }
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
