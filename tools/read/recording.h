// Reading training recordings: the library under drtool's verbs, kept apart from the command
// line so that the tests drive it directly. A recording is opened read-only and never changed;
// reads are short statements, so a recorder writing the same file is never held up for long.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "read/error.h"
#include "read/format.h"
#include "read/sqlite_file.h"

namespace drtool {

class KindCursor;

// The five record kinds, each with its message table.
struct KindInfo {
    int nCode;            // 1 to 5, as the host passes it to Record_Data
    const char* szName;   // short name for options and output: tcp-in, udp-in, ...
    const char* szLabel;  // words for people: "TCP input", ...
    const char* szTable;  // the message table in the file
};
const std::array<KindInfo, 5>& Kinds();
const KindInfo& Kind(int nCode);  // nCode 1 to 5
// A kind from its code ("2") or name ("udp-in"; "view" for udp-view). Throws BadValue.
int KindFromText(const std::string& strText);
// A command number in decimal or 0x hex; 0x8000 to 0xFFFF stand for the stored negatives.
// Throws BadValue.
int CommandFromText(const std::string& strText);

// The six tables of a recording: the training table, then the five message tables in the
// order of the kinds, each with its columns and the exact text the recorder creates it with.
struct TableFormat {
    const char* szName;
    std::vector<const char*> vecColumns;
    const char* szSQL;
};
const std::vector<TableFormat>& Tables();
// A table or column name as SQL names it: in double quotes.
// The name SQLite opens the file at strPath by: the path itself, or, for a path past
// SQLite's length limit, /proc/self/fd/N/NAME through a descriptor of its folder, which
// nDirFd then holds (the caller closes it), with the VFS szVfs names. Throws Error when the
// folder cannot be opened.
std::string SqliteName(const std::string& strPath, int& nDirFd, const char*& szVfs);

std::string Quoted(const std::string& strName);
extern const char* const kTrainingTable;  // "记录_训练数据"

// The five system kinds, in the order of the training row's identifier columns.
struct SystemInfo {
    int nCode;             // 100, 110, 120, 500, 600, as the host passes it to Add_Record_Sys
    const char* szName;    // XD, DD, HD, view, instructor
    const char* szColumn;  // XDSysID, ...
};
const std::array<SystemInfo, 5>& Systems();

// Stored dates are YYYYMMDD and times milliseconds since local midnight. Both together give a
// point on one millisecond axis (local time), so that spans across midnight come out right.
int64_t LocalMs(int64_t nDate, int64_t nTimeMs);

struct TrainingRow {
    int64_t nTrainNo = 0, nCourseNo = 0;
    int64_t nStartDate = 0, nEndDate = 0, nStartMs = 0, nEndMs = 0;
    std::array<std::string, 5> arrSystemIDs;  // the stored lists, in the order of Systems()
    int64_t Start() const { return LocalMs(nStartDate, nStartMs); }
    int64_t End() const { return LocalMs(nEndDate, nEndMs); }
};
// "3,12,-4" -> {3, 12, -4}; nullopt when the text is not such a list.
std::optional<std::vector<int64_t>> ParseIdList(const std::string& strList);

struct Message {
    int nKind = 0;
    int64_t nDate = 0, nTimeMs = 0, nCommand = 0;
    std::string strPayload;  // the stored bytes
    int64_t At() const { return LocalMs(nDate, nTimeMs); }
    // The length of the host's own message. The recorder stores the length the host gives
    // plus 32 bytes from behind it, capped at 1024: below 1024 the host's message is the
    // stored bytes less those 32. A record of the full 1024 bytes holds the first 1024 bytes
    // of a message of 992 or more, which may have been cut: all of them count as the host's.
    size_t HostLength() const {
        const size_t n = strPayload.size();
        return n >= kRecordBytes ? n : n > kBehind ? n - kBehind : 0;
    }
    bool MaybeCut() const { return strPayload.size() >= kRecordBytes; }
    static constexpr size_t kRecordBytes = 1024, kBehind = 32;
};

struct KindStats {
    int nKind = 0;
    int64_t nCount = 0, nBytes = 0;
    std::optional<Message> first, last;                       // in capture order; no payload
    std::vector<std::pair<int64_t, int64_t>> vecTopCommands;  // (command, count), most first
};

// Which messages a reader wants. Times are points of LocalMs, both ends included.
struct Filter {
    std::set<int> setKinds;         // empty: all kinds
    std::set<int64_t> setCommands;  // empty: all commands
    std::optional<int64_t> nFrom, nUntil;
    bool Wants(const Message& msg) const { return Wants(msg, msg.At()); }
    bool Wants(const Message& msg, int64_t nAt) const;  // nAt: msg.At(), worked out already
};

// Throws Error when the path names no regular file (a FIFO, a device, a loop of symbolic
// links...), or when a FIFO or device stands beside it where SQLite looks for a journal:
// opening either could block or never end. Every reader of a recording calls it first.
void RequireRegularFile(const std::string& strPath);
// The whole of a small file that drtool is given (a catalogue, a header, a bind file), of at
// most nMaxBytes. Throws Error naming the file as szWhat when it is no regular file, for a FIFO
// would block the read and a device never end it, or when it is larger.
std::string ReadBoundedFile(const std::string& strPath, const char* szWhat, size_t nMaxBytes);
// The header says WAL mode: SQLite would create -wal and -shm files beside it even to read.
bool InWalMode(const std::string& strPath);

// What a reader should know of a recording it could open: that it reads a private copy, or
// that a lenient open took a difference from the recorder's tables.
struct Warning {
    std::string strText;  // begins with the path
    // How the lenient open took the difference: "read" (a table's text) or "ignored" (an index
    // or a trigger); nullptr for a warning that leniency has no part in.
    const char* szLenient = nullptr;
};

// How a recording is opened.
struct OpenOptions {
    // Read tables whose text differs from the recorder's, as long as the columns are there;
    // without it such a file throws NotAsRecorded.
    bool bLenient = false;
    // Gets each warning as the open finds it; empty: they are only kept (Recording::Warnings).
    std::function<void(const Warning&)> fnWarn;
    // Run SQLite's quick_check of the open on a thread of its own, beside the reading that
    // follows: for a reader whose output can still be given up when the check finds damage
    // (Recording::AwaitCheck). Without it the open waits for the check.
    bool bCheckBeside = false;
};

// Which file on which device: the same file whatever path names it.
struct FileId {
    uint64_t nDevice = 0, nInode = 0;
    bool operator==(const FileId& o) const { return nDevice == o.nDevice && nInode == o.nInode; }
};

// One recording, open read-only, as it stood when it was opened: of a file that is being
// recorded, every query sees the batches written by then and none written later. Nothing is
// ever created or changed beside the file: a file in WAL mode is read from a private copy.
class Recording {
  public:
    // Checks that the file is a regular SQLite file, undamaged, holding the six tables of a
    // recording and the training row; throws Error naming the file and what is wrong.
    explicit Recording(const std::string& strPath, const OpenOptions& options = {});
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& Path() const { return m_strPath; }
    const FileId& Id() const { return m_id; }  // of the file named, not of a private copy
    const std::vector<Warning>& Warnings() const { return m_vecWarnings; }
    const TrainingRow& Training() const { return m_training; }
    // True when the six table texts are exactly those the recorder writes; false only under
    // OpenOptions::bLenient, when the columns are there but a text differs.
    bool ExactSchema() const { return m_bExactSchema; }
    // The verdict of a check run beside (OpenOptions::bCheckBeside): waits for it and throws
    // the Error the open would have thrown when it finds damage or cannot run, each time it is
    // asked. Returns at once when the open ran the check itself.
    void AwaitCheck();

    int64_t Count(int nKind);
    KindStats Stats(int nKind, size_t nTopCommands);
    // Each command of a kind with its messages and stored bytes, most messages first (a tie
    // by command number).
    struct CommandTotal {
        int64_t nCommand = 0, nCount = 0, nBytes = 0;
    };
    std::vector<CommandTotal> CommandTotals(int nKind);

    // The wanted messages in capture order: within a kind in the order of capture, across
    // kinds by time (messages of one millisecond by kind). Rows are read in chunks of short
    // statements, so a recorder can commit in between. Without bPayload, payloads stay empty.
    void ForEach(const Filter& filter, const std::function<void(const Message&)>& fnVisit,
                 bool bPayload = true);

    // The same messages as ForEach, one at a time: for readers that go over several
    // recordings at once. The cursor holds a chunk of rows of each wanted kind, never more.
    class Cursor {
      public:
        Cursor(Recording& rec, const Filter& filter, bool bPayload = true);
        ~Cursor();
        Cursor(Cursor&&) noexcept;
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;
        // The next wanted message, or nullptr at the end; valid until the next call.
        const Message* Next();
        // The At() of the message Next gave last, worked out as its row was read.
        int64_t At() const { return m_nLastAt; }

      private:
        Filter m_filter;
        std::vector<std::unique_ptr<KindCursor>> m_vecKinds;
        KindCursor* m_pLast = nullptr;  // whose head was handed out last, popped on Next
        int64_t m_nLastAt = 0;
    };

    // Messages of a kind counted by SQLite in groups of stamps: each group nGroupMs long (it
    // divides a day), the groups of a day starting nPhase after its midnight. fnGroup gets
    // each group's start (LocalMs) and count. False, with no group told, when a row holds what
    // the recorder never stores (a time, a command or a date that is not one): reading the rows
    // one by one then names the row. The time grid (read/review.h) counts with this.
    bool CountGroups(int nKind, int64_t nGroupMs, int64_t nPhase,
                     const std::function<void(int64_t, int64_t)>& fnGroup);

    // Where messages of this training can lie: from the start to the later of the stored end
    // and the last message (a file that is still recorded holds messages past its stored end).
    std::pair<int64_t, int64_t> Span();

    // A clock time of day (milliseconds since midnight) as a point of this training: on the
    // training's start date, or on a later date only when the training runs past midnight and
    // that later reading is the one inside the training.
    int64_t ClockPoint(int64_t nClockMs);

  private:
    void Open(const OpenOptions& options);
    void Close();
    void Check(const OpenOptions& options);
    void ReadTraining();
    void StartCheckBeside(const std::string& strOpen, const char* szVfs);
    void Warn(const OpenOptions& options, Warning warning);
    sqlite3* DB() const { return m_pConn->Handle(); }
    // The WHERE clause that keeps a kind's rows to those there at the open: " where <rowid> <= N",
    // or " where 0" when there were none.
    std::string WhereSeenAtOpen(int nKind) const;
    // The name by which a kind's table is read in rowid order: one that no column of it has.
    const std::string& RowidName(int nKind) const {
        return m_arrRowidName[static_cast<size_t>(nKind - 1)];
    }

    std::string m_strPath;
    FileId m_id;
    std::string m_strOpened;      // what SQLite opened: the path, a private copy, a short name
    std::string m_strPrivateDir;  // a private copy of a WAL file lives here
    int m_nDirFd = -1;            // the folder of a file with a long path
    std::unique_ptr<Connection> m_pConn;
    TrainingRow m_training;
    bool m_bExactSchema = false;
    std::vector<Warning> m_vecWarnings;
    std::array<std::optional<int64_t>, 5> m_arrLastRowid{};  // nullopt: no rows
    std::array<std::string, 5> m_arrRowidName;               // a name of the rowid no column has
    std::optional<std::pair<int64_t, int64_t>> m_span;
    std::future<std::string> m_check;  // a check beside: what it found wrong, empty for none
    std::string m_strCheckError;       // a check beside that found damage or failed
};

// What the file alone tells of a recorder that may still write it. A running recorder leaves
// no mark in the file: it stores the end time at each buffer switch (about once a minute) and
// at the stop, so a file whose recorder still runs reads like one whose recorder ended without
// a stop. Only these two are certain; anything else would be a guess.
struct WriterState {
    // Another process held the file's write lock as drtool read it.
    bool bLocked = false;
    // ... and that process has the recorder's library loaded: a batch was being written at
    // that moment. A lock of any other connection (a sqlite3 shell, a backup) says nothing of
    // the recorder, nor does one whose holder cannot be looked at.
    bool bWriting = false;
    int nHolderPid = 0;         // 0: not known
    std::string strHolderName;  // the holder's program name, when it can be read
    // The stored end equals the start: no buffer switch nor stop has stored an end since the
    // training began.
    bool bNoEnd = false;
};
WriterState ReadWriterState(const Recording& rec);

// The filter with its kinds narrowed to those that the recordings hold messages of: it chooses
// the same messages, and the layouts a CSV export meets are then only those its messages can
// have. Unchanged when none of its kinds holds a message.
Filter KindsHeld(const std::vector<Recording*>& vecRecs, Filter filter);

// "2026-12-22 17:04:17.139" of a point of LocalMs.
std::string FormatPoint(int64_t nLocalMs);

}  // namespace drtool
