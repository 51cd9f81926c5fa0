// check and recover over recordings the recorder makes from generated traffic of many shapes:
// relays that record one message twice in the same millisecond, loopbacks, bursts, idle
// minutes, every kind and length, a training across midnight. Each recording is sound for
// SQLite, so check calls it sound and recover keeps every row; damaged where its trees put its
// pages, recover keeps at least the true rows SQLite's own .recover keeps, table by table, and
// no row in a table that never held it. Seeded: a failure names its seed and damage, and the
// same seed makes the same traffic and the same damage again.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "damaged_fixture.h"
#include "read/check.h"
#include "read/error.h"
#include "recorder_probe.h"
#include "write/recovered_file.h"

namespace {

namespace fs = std::filesystem;
using drtest::Planned;
using drtest::Rows;
using drtest::TablePage;

constexpr int kCourse = 6;

// The process's local zone, a fixed offset from UTC that the test moves on: the recorder
// stamps its rows with the local time, so a zone moved on by a minute is a minute that passed,
// without waiting for it. The clock's cache is per thread and second, so a move shows in the
// stamps of a thread that reads the clock first after it: each stretch of traffic runs on a
// thread of its own. The zone the process had comes back at the end.
class Zone {
  public:
    // The local time of day is now nAtS seconds past midnight.
    explicit Zone(int64_t nAtS) {
        const char* szBefore = std::getenv("TZ");
        if (szBefore != nullptr) m_strBefore = szBefore;
        m_bHad = szBefore != nullptr;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        int64_t nEast = ((nAtS - ts.tv_sec % 86400) % 86400 + 86400) % 86400;
        if (nEast > 43200) nEast -= 86400;
        m_nEastS = nEast;
        Apply();
    }
    ~Zone() {
        if (m_bHad) {
            setenv("TZ", m_strBefore.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;
    void Forward(int64_t nSeconds) {
        m_nEastS += nSeconds;
        Apply();
    }

  private:
    void Apply() {
        // POSIX gives the offset west of UTC: "DRT-01:00:00" is an hour east.
        const int64_t nWest = -m_nEastS, nAbs = nWest < 0 ? -nWest : nWest;
        char szZone[48];
        std::snprintf(szZone, sizeof szZone, "DRT%c%02lld:%02lld:%02lld", nWest < 0 ? '-' : '+',
                      static_cast<long long>(nAbs / 3600), static_cast<long long>(nAbs / 60 % 60),
                      static_cast<long long>(nAbs % 60));
        setenv("TZ", szZone, 1);
        tzset();
    }
    std::string m_strBefore;
    bool m_bHad = false;
    int64_t m_nEastS = 0;
};

// Messages recorded one after the other on one thread, then minutes without any.
struct Stretch {
    std::vector<Planned> vecMessages;
    std::set<size_t> setAgain;  // messages that are the one before, recorded as another kind
    int nIdleMinutes = 0;
};

struct Traffic {
    std::string strShape;
    int64_t nStartS = 12 * 3600;  // the local time of day the training starts at
    std::vector<Stretch> vecStretches;
    std::vector<drtest::SystemList> vecSystems;
    int nPageSize = 0;  // 0: the recorder's own pages; else the file vacuumed to pages this size
    std::string Describe() const {
        std::ostringstream out;
        out << strShape << ", " << vecStretches.size() << " stretches, pages of "
            << (nPageSize == 0 ? std::string("the recorder's size") : std::to_string(nPageSize));
        return out.str();
    }
};

// The traffic of seed nSeed: its shape by the seed, its lengths, kinds and stretches drawn.
Traffic Generate(unsigned nSeed) {
    std::minstd_rand random(nSeed);
    const auto draw = [&](int nFrom, int nTo) {
        return nFrom + static_cast<int>(random() % static_cast<unsigned>(nTo - nFrom + 1));
    };
    // From nothing (a length down to -32 keeps 0 bytes) to past the 1024 bytes kept.
    const auto length = [&] { return draw(0, 3) == 0 ? draw(-32, 40) : draw(41, 1100); };
    Traffic traffic;
    const int nStretches = draw(1, 4);
    for (int s = 0; s < nStretches; ++s) {
        Stretch stretch;
        const int nMessages = draw(40, 120);
        for (int i = 0; i < nMessages; ++i) {
            const int nCommand = 0x3000 + draw(0, 40);
            const int nLength = length();
            switch (nSeed % 6) {
                case 0:  // a relay: what comes in goes out, recorded both ways
                    stretch.vecMessages.push_back({2, nCommand, nLength});
                    stretch.setAgain.insert(stretch.vecMessages.size());
                    stretch.vecMessages.push_back({4, nCommand, nLength});
                    break;
                case 1:  // a loopback: each message sent comes back, and the view looks on
                    stretch.vecMessages.push_back({3, nCommand, nLength});
                    stretch.setAgain.insert(stretch.vecMessages.size());
                    stretch.vecMessages.push_back({1, nCommand, nLength});
                    if (i % 9 == 0) stretch.vecMessages.push_back({5, nCommand, length()});
                    break;
                case 2:  // bursts of one kind at full size, between single messages
                    if (i % 30 == 0) {
                        const int nKind = draw(1, 5);
                        for (int k = 0; k < 25; ++k) {
                            stretch.vecMessages.push_back({nKind, nCommand, draw(992, 1100)});
                        }
                    } else {
                        stretch.vecMessages.push_back({draw(1, 5), nCommand, nLength});
                    }
                    break;
                case 5:  // across midnight: a relay beside the other kinds
                    stretch.vecMessages.push_back({2, nCommand, nLength});
                    if (i % 2 == 0) {
                        stretch.setAgain.insert(stretch.vecMessages.size());
                        stretch.vecMessages.push_back({4, nCommand, nLength});
                    }
                    if (i % 5 == 0) stretch.vecMessages.push_back({draw(1, 5), nCommand, length()});
                    break;
                default:  // every kind and length
                    stretch.vecMessages.push_back({draw(1, 5), nCommand, nLength});
            }
        }
        // Minutes without a message: the batch goes, and the stamps jump on.
        if (nSeed % 6 == 3 || nSeed % 6 == 5 || draw(0, 2) == 0) stretch.nIdleMinutes = draw(1, 3);
        traffic.vecStretches.push_back(std::move(stretch));
    }
    static const char* const kShapes[] = {
        "a relay that records each message as udp-in and udp-out in the same millisecond",
        "a loopback: each message as tcp-out and again as tcp-in",
        "bursts of full-size messages of one kind",
        "idle minutes between stretches of every kind",
        "every kind and length, with every system's identifiers",
        "a training across midnight"};
    traffic.strShape = kShapes[nSeed % 6];
    if (nSeed % 6 == 5) {
        // A few seconds before midnight: the first idle minute carries it into the next day.
        traffic.nStartS = 86400 - draw(5, 50);
        traffic.vecStretches.front().nIdleMinutes =
            std::max(1, traffic.vecStretches.front().nIdleMinutes);
        if (traffic.vecStretches.size() < 2)
            traffic.vecStretches.push_back(traffic.vecStretches.front());
    }
    if (nSeed % 6 == 4 || draw(0, 3) == 0) {
        for (const int nKind : {ST_XD, ST_DD, ST_HD, ST_VIEW, ST_TEACH}) {
            std::vector<int> vecIDs;
            for (int i = draw(0, 6); i > 0; --i) vecIDs.push_back(draw(-5, 100000));
            traffic.vecSystems.push_back({nKind, vecIDs});
        }
    }
    // With smaller pages, as the recorder made its files before: trees of more levels, and
    // rows that go on over overflow pages.
    static const int kPageSizes[] = {0, 4096, 1024};
    traffic.nPageSize = kPageSizes[(nSeed / 6) % 3];
    return traffic;
}

// Waits until the recorder has written what it holds: the batch that the switch handed over.
void WaitWritten(CqoData_Record& rec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rec.Get_TempRD_Cnt() != 0 || !rec.GetSaveRD_Vec()->empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the batch was never written";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Records the traffic into a file of dir, named as the recorder names it.
std::string Record(const Traffic& traffic, const testsupport::TempDir& dir) {
    Zone zone(traffic.nStartS);
    testsupport::TestClock clock(1000.0);
    const int nTrain = testsupport::UniqueTrainNo();
    const auto onItsOwnThread = [](const std::function<void()>& fn) { std::thread(fn).join(); };
    {
        CqoData_Record rec;
        onItsOwnThread([&] {
            rec.Start_Record(nTrain, kCourse, 0);
            for (drtest::SystemList sys : traffic.vecSystems) {
                rec.Record_Training_SysID(nTrain, sys.vecIDs.data(),
                                          static_cast<int>(sys.vecIDs.size()), sys.nKind);
            }
        });
        int nSeq = 0;
        for (const Stretch& stretch : traffic.vecStretches) {
            onItsOwnThread([&] {
                std::vector<unsigned char> vecMsg;
                for (size_t i = 0; i < stretch.vecMessages.size(); ++i) {
                    const Planned& planned = stretch.vecMessages[i];
                    if (stretch.setAgain.count(i) == 0) {
                        vecMsg =
                            testsupport::Message(planned.nCommand, 55, nSeq++, planned.nLength);
                    }
                    rec.Record_Data(vecMsg.data(), planned.nLength, planned.nKind);
                }
            });
            if (stretch.nIdleMinutes > 0) {
                // The switch period passes on the recorder's clock: the batch is written.
                clock.Set(testsupport::TestClock::Now() + 60.0 * stretch.nIdleMinutes + 1.0);
                WaitWritten(rec);
                zone.Forward(60 * stretch.nIdleMinutes);
            }
        }
        onItsOwnThread([&] { rec.Stop_Record(nTrain, 0, 0); });
    }
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    EXPECT_EQ(vecFiles.size(), 1u);
    if (vecFiles.empty()) return "";
    const std::string strFile = dir.file(fs::path(vecFiles[0]).filename().string());
    fs::copy_file(vecFiles[0], strFile);
    testsupport::RemoveTrainingFiles(nTrain, kCourse);
    if (traffic.nPageSize != 0) {
        testsupport::ReadBack rw(strFile, SQLITE_OPEN_READWRITE);
        rw.exec("pragma page_size = " + std::to_string(traffic.nPageSize) + "; vacuum;");
    }
    return strFile;
}

std::string Findings(const drtool::Verdict& verdict) {
    std::string str;
    for (const drtool::Finding& finding : verdict.vecFindings) {
        str += "  " + finding.strTable + ": " + finding.strText + "\n";
    }
    return str;
}

// ---- damage where the trees put the pages ----

struct Damage {
    std::string strWhat;
    std::function<void(const std::string&)> fnDamage;
};

// One damage drawn for the recording at strFile, from the map of its pages: a page copied over
// another of its table or of another, a child pointer sent to the root or elsewhere, live
// leaves listed as free, the header's page size changed, the file cut, pages swapped or zeroed.
// The damages drawn, a bit each, as Draw numbers them: all twelve.
constexpr unsigned kKinds = 0xFFFu;

Damage Draw(std::minstd_rand& random, const std::string& strFile,
            const std::vector<TablePage>& vecPages, const Rows& all) {
    const int64_t nPageSize = drtest::PageSize(strFile);
    const auto nPages = static_cast<uint32_t>(fs::file_size(strFile) / nPageSize);
    const auto offset = [nPageSize](int64_t nPage) { return (nPage - 1) * nPageSize; };
    const auto pick = [&](const auto& vec) { return vec[random() % vec.size()]; };
    // An overflow page holds only a row's bytes, which no reader can check: damage to it is a
    // row's bytes changed, the byte damage of other tests. The damage here falls on the trees.
    std::vector<TablePage> vecLeaves, vecInteriors, vecRoots, vecTreePages;
    std::map<std::string, std::vector<TablePage>> mapLeaves;
    for (const TablePage& page : vecPages) {
        const bool bOverflow = page.strPath.find('+') != std::string::npos;
        if (!bOverflow) vecTreePages.push_back(page);
        if (page.bLeaf) {
            vecLeaves.push_back(page);
            mapLeaves[page.strTable].push_back(page);
        } else if (!bOverflow) {
            vecInteriors.push_back(page);
        }
        if (page.strPath == "/") vecRoots.push_back(page);
    }
    // Which of two message tables' roots is whose no reader can tell once one has taken the
    // other's place, or the two traded places: both are trees of rows from 1 of the same
    // columns.
    const auto message = [](const TablePage& page) {
        return page.strPath == "/" && page.strTable != testsupport::kTables[0];
    };
    const auto undecidable = [&](const TablePage& from, const TablePage& to) {
        return message(from) && message(to) && from.strTable != to.strTable;
    };
    // A page put in another table's tree where it fills the place as well as the page there
    // did, no reader can tell from that page: a leaf of the same rowids (the tables of a relay
    // or a loopback grow alike), or rows that the other table holds too, byte for byte.
    const auto alike = [&](const TablePage& from, const TablePage& to) {
        if (from.strTable.empty() || from.strPath.find('+') != std::string::npos) return false;
        const std::string& strTo = to.strTable;
        if (strTo.empty() || strTo == from.strTable) return false;
        if (from.bLeaf && to.bLeaf && from.nFirstRowid == to.nFirstRowid &&
            from.nLastRowid == to.nLastRowid) {
            return true;
        }
        const auto& mapFrom = all.at(from.strTable);
        const auto& mapTo = all.at(strTo);
        const int64_t nFirst = from.bLeaf ? from.nFirstRowid : 1;
        const int64_t nLast = from.bLeaf ? from.nLastRowid : INT64_MAX;
        for (auto it = mapFrom.lower_bound(nFirst); it != mapFrom.end() && it->first <= nLast;
             ++it) {
            const auto itTo = mapTo.find(it->first);
            if (itTo != mapTo.end() && itTo->second == it->second) {
                return true;
            }
        }
        return false;
    };
    const auto pageOf = [&](int64_t nPage) {
        for (const TablePage& page : vecPages) {
            if (page.nPage == nPage) return page;
        }
        return TablePage{};
    };
    const auto copy = [=](int64_t nFrom, int64_t nTo) {
        return [=](const std::string& f) {
            drtest::WriteAt(f, offset(nTo), drtest::ReadAt(f, offset(nFrom), nPageSize));
        };
    };
    // Where child pointer nChild of an interior page lies: its cells' first, then the right-most.
    const auto childAt = [=](const std::string& f, int64_t nPage, uint32_t nChild) {
        const uint32_t nCells = drtest::Be32At(f, offset(nPage) + 1) & 0xFFFF;
        if (nChild >= nCells) return offset(nPage) + 8;
        return offset(nPage) + (drtest::Be32At(f, offset(nPage) + 12 + 2 * nChild) >> 16);
    };
    const auto pointer = [=](int64_t nPage, uint32_t nChild, uint32_t nTarget) {
        return [=](const std::string& f) {
            drtest::WriteAt(f, childAt(f, nPage, nChild), drtest::Be32(nTarget));
        };
    };
    const auto children = [&](int64_t nPage) {
        return (drtest::Be32At(strFile, offset(nPage) + 1) & 0xFFFF) + 1;
    };
    for (int nTry = 0;; ++nTry) {
        // A page zeroed when no other damage fits the file.
        const auto nKind = static_cast<unsigned>(nTry > 200 ? 10 : random() % 12);
        if ((kKinds >> nKind & 1) == 0 && nTry <= 200) continue;
        switch (nKind) {
            case 0: {
                std::vector<std::string> vecTables;
                for (const auto& [strTable, vec] : mapLeaves) {
                    if (vec.size() >= 2) vecTables.push_back(strTable);
                }
                if (vecTables.empty()) break;
                const auto& vec = mapLeaves[pick(vecTables)];
                const TablePage from = pick(vec), to = pick(vec);
                if (from.nPage == to.nPage) break;
                return {"leaf " + std::to_string(from.nPage) + " of " + from.strTable +
                            " copied over its leaf " + std::to_string(to.nPage),
                        copy(from.nPage, to.nPage)};
            }
            case 1: {
                const TablePage from = pick(vecLeaves), to = pick(vecLeaves);
                if (from.strTable == to.strTable || undecidable(from, to) || alike(from, to)) {
                    break;
                }
                return {"leaf " + std::to_string(from.nPage) + " of " + from.strTable +
                            " copied over leaf " + std::to_string(to.nPage) + " of " + to.strTable,
                        copy(from.nPage, to.nPage)};
            }
            case 2:
            case 3: {
                // A root that points to itself, or a page below it that points back up to it.
                if (vecInteriors.empty()) break;
                const TablePage page = pick(vecInteriors);
                const TablePage root = drtest::PageAt(vecPages, page.strTable, "/");
                const auto nChild = static_cast<uint32_t>(random() % children(page.nPage));
                return {"child " + std::to_string(nChild + 1) + " of page " +
                            std::to_string(page.nPage) + " (" + page.strTable + " at " +
                            page.strPath + ") points at the root " + std::to_string(root.nPage),
                        pointer(page.nPage, nChild, static_cast<uint32_t>(root.nPage))};
            }
            case 4: {
                if (vecInteriors.empty()) break;
                const TablePage page = pick(vecInteriors);
                const auto nChild = static_cast<uint32_t>(random() % children(page.nPage));
                const auto nTarget = static_cast<uint32_t>(1 + random() % (nPages + 2));
                const auto nBefore = drtest::Be32At(strFile, childAt(strFile, page.nPage, nChild));
                if (alike(pageOf(nTarget), pageOf(nBefore))) break;
                return {"child " + std::to_string(nChild + 1) + " of page " +
                            std::to_string(page.nPage) + " (" + page.strTable +
                            ") points at page " + std::to_string(nTarget),
                        pointer(page.nPage, nChild, nTarget)};
            }
            case 5: {
                // One or two live leaves listed on a free list's trunk page after the end.
                std::vector<uint32_t> vecFree;
                for (int i = 1 + static_cast<int>(random() % 2); i > 0; --i)
                    vecFree.push_back(static_cast<uint32_t>(pick(vecLeaves).nPage));
                if (vecFree.size() == 2 && vecFree[0] == vecFree[1]) vecFree.pop_back();
                std::string strWhat = "live leaf";
                for (const uint32_t n : vecFree) strWhat += " " + std::to_string(n);
                return {strWhat + " listed as free",
                        [=](const std::string& f) { drtest::ListAsFree(f, vecFree); }};
            }
            case 6: {
                // A power of two from 512 to 65536 (written 1) other than the file's.
                const uint32_t nSize = 512u << (random() % 8);
                if (nSize == nPageSize) break;
                const std::string strSize = nSize == 65536
                                                ? std::string("\x00\x01", 2)
                                                : std::string{static_cast<char>(nSize >> 8), '\0'};
                return {"the header's page size changed to " + std::to_string(nSize),
                        [=](const std::string& f) { drtest::WriteAt(f, 16, strSize); }};
            }
            case 7: {
                const bool bInPage = random() % 2 == 0;
                const int64_t nAt =
                    bInPage
                        ? nPageSize + static_cast<int64_t>(random() % ((nPages - 1) * nPageSize))
                        : nPageSize * (2 + static_cast<int64_t>(random() % (nPages - 1)));
                return {"the file cut at byte " + std::to_string(nAt), [=](const std::string& f) {
                            fs::resize_file(f, static_cast<uintmax_t>(nAt));
                        }};
            }
            case 8: {
                const TablePage root = pick(vecRoots), from = pick(vecLeaves);
                if (root.strTable == from.strTable || undecidable(from, root) ||
                    alike(from, root)) {
                    break;
                }
                return {"the root " + std::to_string(root.nPage) + " of " + root.strTable +
                            " overwritten by leaf " + std::to_string(from.nPage) + " of " +
                            from.strTable,
                        copy(from.nPage, root.nPage)};
            }
            case 9: {
                const TablePage a = pick(vecTreePages), b = pick(vecTreePages);
                if (a.nPage == b.nPage || undecidable(a, b) || alike(a, b) || alike(b, a)) {
                    break;
                }
                const int64_t nA = a.nPage, nB = b.nPage;
                return {"pages " + std::to_string(nA) + " and " + std::to_string(nB) + " swapped",
                        [=](const std::string& f) {
                            const std::string strA = drtest::ReadAt(f, offset(nA), nPageSize);
                            drtest::WriteAt(f, offset(nA),
                                            drtest::ReadAt(f, offset(nB), nPageSize));
                            drtest::WriteAt(f, offset(nB), strA);
                        }};
            }
            case 10: {
                const int64_t nPage = pick(vecTreePages).nPage;
                return {"page " + std::to_string(nPage) + " zeroed", [=](const std::string& f) {
                            drtest::WriteAt(f, offset(nPage),
                                            std::string(static_cast<size_t>(nPageSize), '\0'));
                        }};
            }
            default: {
                // Any page over any page of a tree: an interior page over a leaf, a leaf over an
                // interior page, an overflow page over either.
                const TablePage from = pick(vecPages), to = pick(vecTreePages);
                if (from.nPage == to.nPage || undecidable(from, to) || alike(from, to)) {
                    break;
                }
                return {"page " + std::to_string(from.nPage) + " (" + from.strTable + " at " +
                            from.strPath + ") copied over page " + std::to_string(to.nPage) + " (" +
                            to.strTable + " at " + to.strPath + ")",
                        copy(from.nPage, to.nPage)};
            }
        }
    }
}

// Nine recordings, four damages of each, unless GENERATED_TRAFFIC_SEEDS and
// GENERATED_TRAFFIC_DAMAGES ask for a longer run.
unsigned Count(const char* szName, unsigned nDefault) {
    const char* sz = std::getenv(szName);
    return sz != nullptr && std::atoi(sz) > 0 ? static_cast<unsigned>(std::atoi(sz)) : nDefault;
}
const unsigned kRecordings = Count("GENERATED_TRAFFIC_SEEDS", 9);
const unsigned kDamagesEach = Count("GENERATED_TRAFFIC_DAMAGES", 4);

// The recordings of seeds 1 to kRecordings, made once for the tests of this process.
const std::vector<std::pair<Traffic, std::string>>& Recordings() {
    static const testsupport::TempDir s_dir("generated-traffic");
    static const auto s_vecRecordings = [] {
        std::vector<std::pair<Traffic, std::string>> vec;
        for (unsigned nSeed = 1; nSeed <= kRecordings; ++nSeed) {
            Traffic traffic = Generate(nSeed);
            const std::string strFile = Record(traffic, s_dir);
            vec.emplace_back(std::move(traffic), strFile);
        }
        return vec;
    }();
    return s_vecRecordings;
}

std::string Seeded(unsigned nSeed) {
    return "seed " + std::to_string(nSeed) + ": " + Recordings()[nSeed - 1].first.Describe();
}

// Sound for SQLite: sound for check, and every row back.
TEST(GeneratedTraffic, EveryShapeIsSoundAndComesBackWhole) {
    const testsupport::TempDir dir("generated-whole");
    for (unsigned nSeed = 1; nSeed <= kRecordings; ++nSeed) {
        SCOPED_TRACE(Seeded(nSeed));
        const std::string& strFile = Recordings()[nSeed - 1].second;
        ASSERT_FALSE(strFile.empty());
        {
            testsupport::ReadBack rb(strFile);
            ASSERT_EQ(rb.text("pragma integrity_check"), "ok");
        }
        const drtool::Verdict verdict = drtool::CheckRecording(strFile);
        EXPECT_TRUE(verdict.Sound()) << Findings(verdict);
        const std::string strWhole = dir.file("whole.db");
        const drtool::Recovery whole = drtool::RecoverRecording(strFile, strWhole);
        EXPECT_FALSE(whole.Lost());
        EXPECT_EQ(drtest::ReadRows(strWhole), drtest::ReadRows(strFile));
        fs::remove(strWhole);
    }
}

// The damage made to a copy of the recording at strFile, whose rows are all: recover keeps, table
// by table, at least the true rows SQLite's own .recover keeps, and no row a table never held.
void KeepsWhatSQLitesOwnRecoverKeeps(const std::string& strFile, const Rows& all,
                                     const Damage& damage) {
    SCOPED_TRACE(damage.strWhat);
    const testsupport::TempDir dirCase("generated-damage");
    const std::string strDamaged = dirCase.file(fs::path(strFile).filename().string());
    fs::copy_file(strFile, strDamaged);
    damage.fnDamage(strDamaged);
    Rows ours;
    std::string strOurs;
    bool bBuiltTraining = false;
    try {
        const std::string strOut = dirCase.file("recovered.db");
        const drtool::Recovery recovery = drtool::RecoverRecording(strDamaged, strOut);
        ours = drtest::ReadRows(strOut);
        for (const std::string& strNote : recovery.vecNotes) {
            bBuiltTraining = bBuiltTraining || strNote.find("the file holds no training row") == 0;
        }
        for (const drtool::TableRows& table : recovery.vecTables) {
            strOurs += "  " + table.strTable + ": " + std::to_string(table.nKept) + " kept" +
                       (table.vecDamage.empty() ? "" : ", " + table.vecDamage[0].strWhy) + "\n";
        }
    } catch (const drtool::Error& e) {
        strOurs = std::string("refused: ") + e.what();
    }
    (void)drtool::CheckRecording(strDamaged);
    const auto mapOurs = drtest::TrueAndForeign(all, ours);
    const auto mapTheirs =
        drtest::TrueAndForeign(all, drtest::SqliteRecover(strDamaged, dirCase.file("sqlite.db")));
    for (const auto& [strTable, counts] : mapOurs) {
        SCOPED_TRACE(strTable);
        EXPECT_GE(counts.first, mapTheirs.at(strTable).first) << strOurs;
        // A training row built anew is no row of the file's, and is said to be.
        const bool bBuilt = strTable == testsupport::kTables[0] && bBuiltTraining;
        EXPECT_EQ(bBuilt ? 0 : counts.second, 0) << "rows kept that the table never held\n"
                                                 << strOurs;
    }
}

TEST(GeneratedTraffic, DamageWhereTheTreesPutThePagesKeepsWhatSQLitesOwnRecoverKeeps) {
    for (unsigned nSeed = 1; nSeed <= kRecordings; ++nSeed) {
        SCOPED_TRACE(Seeded(nSeed));
        const std::string& strFile = Recordings()[nSeed - 1].second;
        ASSERT_FALSE(strFile.empty());
        const Rows all = drtest::ReadRows(strFile);
        const std::vector<TablePage> vecPages = drtest::PageMap(strFile);
        std::minstd_rand random(nSeed * 7919);
        for (unsigned d = 0; d < kDamagesEach; ++d) {
            const Damage damage = Draw(random, strFile, vecPages, all);
            SCOPED_TRACE("damage " + std::to_string(d));
            KeepsWhatSQLitesOwnRecoverKeeps(strFile, all, damage);
        }
    }
}

// Damages that longer runs of the test above drew and that recover once kept fewer rows of than
// SQLite's own .recover: each recording made again, its damage drawn again.
TEST(GeneratedTraffic, DamagesLongerRunsFoundKeepWhatSQLitesOwnRecoverKeeps) {
    struct Case {
        unsigned nSeed, nDamage;
        const char* szWhat;  // the damage drawn, to tell when drawing has changed
    };
    const Case cases[] = {
        // A leaf copied over the interior page above it: the copy is a leaf one level up.
        {53, 9, "page 94 (记录_UDP输入 at /000/03a/) copied over page 205 (记录_UDP输入 at /000/)"},
    };
    const testsupport::TempDir dir("generated-fixed");
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.nSeed) + ", damage " + std::to_string(c.nDamage));
        const std::string strFile = Record(Generate(c.nSeed), dir);
        ASSERT_FALSE(strFile.empty());
        const Rows all = drtest::ReadRows(strFile);
        const std::vector<TablePage> vecPages = drtest::PageMap(strFile);
        std::minstd_rand random(c.nSeed * 7919);
        for (unsigned d = 0; d < c.nDamage; ++d) (void)Draw(random, strFile, vecPages, all);
        const Damage damage = Draw(random, strFile, vecPages, all);
        ASSERT_EQ(damage.strWhat, c.szWhat);
        KeepsWhatSQLitesOwnRecoverKeeps(strFile, all, damage);
    }
}

}  // namespace
