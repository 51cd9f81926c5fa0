// A demonstration host: loads the recorder with dlopen, as the simulator's applications do,
// records one training of simulated traffic from several threads, and shows what the file
// holds with drtool.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Data_Record.h"   // record and system kinds; the calls themselves are looked up
#include "sim_messages.h"  // the structs of the messages that drtool can decode

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The recorder's static interface, found by the mangled names of CData_Record's members.
struct RecorderApi {
    void (*Start_Work)();
    void (*Stop_Work)();
    void (*Set_DataRecord_Switch)(bool);
    void (*Start_Record)(int nTrainNo, int nCourseNo, int nUnused);
    void (*Stop_Record)(int nTrainNo, int nUnused1, int nUnused2);
    void (*Record_Data)(const unsigned char* pData, int nLength, int nRecordType);
    void (*Add_Record_Sys)(int nTrainNo, int nSysType, int* pSysID, int nCount);
};

template <typename F>
void Resolve(void* pLib, const char* szSymbol, F& pfn) {
    pfn = reinterpret_cast<F>(dlsym(pLib, szSymbol));
    if (pfn == nullptr) throw std::runtime_error(std::string("the recorder lacks ") + szSymbol);
}

RecorderApi Load(void* pLib) {
    RecorderApi api{};
    Resolve(pLib, "_ZN12CData_Record10Start_WorkEv", api.Start_Work);
    Resolve(pLib, "_ZN12CData_Record9Stop_WorkEv", api.Stop_Work);
    Resolve(pLib, "_ZN12CData_Record21Set_DataRecord_SwitchEb", api.Set_DataRecord_Switch);
    Resolve(pLib, "_ZN12CData_Record12Start_RecordEiii", api.Start_Record);
    Resolve(pLib, "_ZN12CData_Record11Stop_RecordEiii", api.Stop_Record);
    Resolve(pLib, "_ZN12CData_Record11Record_DataEPKhii", api.Record_Data);
    Resolve(pLib, "_ZN12CData_Record14Add_Record_SysEiiPii", api.Add_Record_Sys);
    return api;
}

// The simulated traffic: message types of the simulator's networks with their share of it.
struct MessageType {
    int nKind;
    uint16_t nCommand;
    size_t nMinLength, nMaxLength;
    int nWeight;
};
constexpr MessageType kTraffic[] = {
    {RT_TCP_IN, 0x1001, 8, 8, 4},  // heartbeat from the instructor station
    {RT_TCP_IN, 0x1002, sizeof(InstructorCommand), sizeof(InstructorCommand), 1},
    {RT_TCP_IN, 0x1003, 400, 900, 1},  // scenario update
    {RT_UDP_IN, 0x2001, sizeof(OwnshipState), sizeof(OwnshipState), 20},
    {RT_UDP_IN, 0x2002, sizeof(SensorContact), sizeof(SensorContact), 10},
    {RT_TCP_OUT, 0x3001, 12, 12, 2},      // acknowledgement
    {RT_TCP_OUT, 0x3002, 200, 300, 1},    // status report
    {RT_UDP_OUT, 0x4001, 200, 200, 15},   // entity state broadcast
    {RT_UDP_OUT, 0x4002, 48, 64, 1},      // weapon event
    {RT_UDP_VIEW, 0x5001, 640, 640, 10},  // visual entity update
    {RT_UDP_VIEW, 0x5002, sizeof(CameraView), sizeof(CameraView), 3},
    {RT_UDP_VIEW, 0x5003, 1000, 1400, 1},  // terrain tile: longer than a record keeps
};

// The body of a message that sim_messages.h describes, as the simulator would fill it: the own
// ship of each station flies a slow circle and climbs and sinks; the instructor changes the
// weather now and then. The header (command, sender, sequence) is written already.
template <typename T>
void Fill(unsigned char* pMsg, T& body) {
    std::memcpy(&body.head, pMsg, sizeof body.head);
    std::memcpy(pMsg, &body, sizeof body);
}

void FillBody(uint16_t nCommand, int nThread, double dSeconds, uint32_t nSeq, unsigned char* pMsg) {
    const double dTurn = dSeconds / 60.0 * 2 * 3.14159265358979 + nThread;
    switch (nCommand) {
        case 0x2001: {
            OwnshipState msg{};
            msg.pos = {30.5 + 0.05 * std::sin(dTurn), 114.3 + 0.05 * std::cos(dTurn),
                       static_cast<float>(3000 + 1500 * std::sin(dSeconds / 7.0) + 200 * nThread)};
            msg.speed = static_cast<float>(220 + 30 * std::cos(dSeconds / 5.0));
            msg.heading = static_cast<float>(std::fmod(dTurn * 57.2957795 + 90, 360.0));
            msg.pitch = static_cast<float>(5 * std::cos(dSeconds / 7.0));
            msg.roll = -25.0f;
            msg.mode = msg.pos.alt < 2000   ? MODE_LANDING
                       : msg.pos.alt > 4000 ? MODE_COMBAT
                                            : MODE_CRUISE;
            msg.nFuelPct = static_cast<uint8_t>(std::max(0.0, 95 - dSeconds / 10));
            msg.arrEngineRpm[0] = msg.arrEngineRpm[1] = static_cast<int16_t>(9000 + nSeq % 50);
            std::snprintf(msg.szCallsign, sizeof msg.szCallsign, "\xD0\xDB\xD3\xA5%02d",
                          nThread + 1);  // "雄鹰01", in GBK
            Fill(pMsg, msg);
            break;
        }
        case 0x2002: {
            SensorContact msg{};
            msg.nTrack = 100 + nSeq % 8;
            msg.pos = {30.6, 114.2 + 0.01 * (nSeq % 8), 5000};
            msg.fRange = static_cast<float>(20000 - 100 * std::fmod(dSeconds, 60));
            msg.fBearing = static_cast<float>((nSeq % 8) * 45);
            msg.cls = msg.nTrack % 3 == 0 ? CONTACT_HOSTILE : CONTACT_FRIEND;
            msg.arrIff[0] = static_cast<uint8_t>(msg.nTrack);
            Fill(pMsg, msg);
            break;
        }
        case 0x1002: {
            InstructorCommand msg{};
            msg.action = nSeq % 3 == 0 ? ACT_SET_WEATHER : nSeq % 3 == 1 ? ACT_FREEZE : ACT_RESUME;
            msg.nStation = static_cast<uint8_t>(nThread + 1);
            msg.dValue = msg.action == ACT_SET_WEATHER ? 800.0 * (1 + nSeq % 10) : 0.0;
            std::snprintf(
                msg.szNote, sizeof msg.szNote, "%s %.0f m",
                msg.action == ACT_SET_WEATHER
                    ? "\xCC\xEC\xC6\xF8\x3A\x20\xC4\xDC\xBC\xFB\xB6\xC8"  // "天气: 能见度"
                : msg.action == ACT_FREEZE ? "\xB6\xB3\xBD\xE1"           // "冻结"
                                           : "\xBB\xD6\xB8\xB4",          // "恢复"
                msg.dValue);
            Fill(pMsg, msg);
            break;
        }
        case 0x5002: {
            CameraView msg{};
            const float arrEye[3] = {static_cast<float>(100 * std::cos(dTurn)),
                                     static_cast<float>(100 * std::sin(dTurn)), 30.0f};
            std::memcpy(msg.arrEye, arrEye, sizeof arrEye);
            msg.fFov = 60.0f;
            Fill(pMsg, msg);
            break;
        }
        default:
            break;
    }
}

struct Counters {
    std::array<std::atomic<int64_t>, 6> arrByKind{};  // index = record kind
    int64_t Total() const {
        int64_t n = 0;
        for (const auto& c : arrByKind) n += c.load(std::memory_order_relaxed);
        return n;
    }
};

// A host of a training on two hosts: its udp-out messages go as datagrams to the other host,
// whose udp-in messages are what it receives. fdSend < 0: one host alone, all kinds simulated.
struct Peer {
    int fdSend = -1, fdRecv = -1;
    sockaddr_in to{};
    int nHostId = 0;  // in each message's flags byte, so that the two hosts' bytes differ
};

// One sending thread of the host: messages at its share of the rate until the deadline.
void Traffic(const RecorderApi& api, int nThread, double dRate,
             std::chrono::steady_clock::time_point deadline, const Peer& peer, Counters& counters) {
    std::vector<int> vecWeights;
    // With a peer, udp-in is what the other host sends: none is made up here.
    for (const MessageType& type : kTraffic)
        vecWeights.push_back(peer.fdSend >= 0 && type.nKind == RT_UDP_IN ? 0 : type.nWeight);
    std::mt19937 rng(static_cast<unsigned>(1234 + nThread + 100 * peer.nHostId));
    std::discrete_distribution<size_t> pick(vecWeights.begin(), vecWeights.end());
    // The recorder reads the length plus 32 bytes, at most 1024: the buffer always has them.
    std::array<unsigned char, 1024 + 32> byMsg{};
    const auto period = std::chrono::duration<double>(1.0 / dRate);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t nSeq = 0;; ++nSeq) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     period * static_cast<double>(nSeq));
        if (due >= deadline) break;
        std::this_thread::sleep_until(due);
        const MessageType& type = kTraffic[pick(rng)];
        const int nLength = static_cast<int>(
            std::uniform_int_distribution<size_t>(type.nMinLength, type.nMaxLength)(rng));
        // Header: command number (little-endian), sender, sequence number; then the body.
        byMsg[0] = static_cast<unsigned char>(type.nCommand & 0xFF);
        byMsg[1] = static_cast<unsigned char>(type.nCommand >> 8);
        byMsg[2] = static_cast<unsigned char>(nThread);
        byMsg[3] = static_cast<unsigned char>(peer.nHostId);
        std::memcpy(&byMsg[4], &nSeq, sizeof nSeq);
        for (size_t i = 8; i < byMsg.size(); ++i) {
            byMsg[i] = static_cast<unsigned char>((i * 7 + nSeq) & 0xFF);
        }
        FillBody(type.nCommand, nThread,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 nSeq, byMsg.data());
        // Recorded before it goes, as the simulator's applications do.
        api.Record_Data(byMsg.data(), nLength, type.nKind);
        counters.arrByKind[static_cast<size_t>(type.nKind)].fetch_add(1, std::memory_order_relaxed);
        if (peer.fdSend >= 0 && type.nKind == RT_UDP_OUT) {
            sendto(peer.fdSend, byMsg.data(), static_cast<size_t>(nLength), 0,
                   reinterpret_cast<const sockaddr*>(&peer.to), sizeof peer.to);
        }
    }
}

// The other host's datagrams, each recorded as udp-in as it comes, until told to stop.
void Receive(const RecorderApi& api, const Peer& peer, const std::atomic<bool>& bStop,
             Counters& counters) {
    timeval tv{0, 20000};
    setsockopt(peer.fdRecv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The recorder reads 32 bytes beyond the message: the buffer has them.
    std::vector<unsigned char> vecBuffer(65536 + 32);
    while (!bStop) {
        const ssize_t n = recv(peer.fdRecv, vecBuffer.data(), 65536, 0);
        if (n < 0) continue;
        std::memset(vecBuffer.data() + n, 0, 32);
        api.Record_Data(vecBuffer.data(), static_cast<int>(n), RT_UDP_IN);
        counters.arrByKind[RT_UDP_IN].fetch_add(1, std::memory_order_relaxed);
    }
}

// A UDP socket on the loopback, bound to nPort when it is not 0.
int LoopbackSocket(int nPort) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || nPort == 0) return fd;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(nPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file of this training: the newest one of its training and course numbers.
fs::path FindRecording(const fs::path& folder, int nTrainNo, int nCourseNo) {
    const std::string strPrefix = std::to_string(nTrainNo) + "-" + std::to_string(nCourseNo) + "-";
    fs::path best;
    long long nBest = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(strPrefix, 0) != 0 || entry.path().extension() != ".db") continue;
        const long long nSecond = std::atoll(strName.c_str() + strPrefix.size());
        if (nSecond > nBest) {
            nBest = nSecond;
            best = entry.path();
        }
    }
    return best;
}

// A path as a person reads it: from the current folder when it lies below it.
std::string Shown(const fs::path& path) {
    std::error_code ec;
    const fs::path rel = fs::absolute(path, ec).lexically_relative(fs::current_path(ec));
    if (ec || rel.empty() || *rel.begin() == "..") return path.string();
    return rel.string();
}

int Run(const std::vector<std::string>& vecArgs) {
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) vecArgv.push_back(const_cast<char*>(str.c_str()));
    vecArgv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, vecArgv[0], nullptr, nullptr, vecArgv.data(), environ) != 0) return -1;
    int nStatus = 0;
    if (waitpid(pid, &nStatus, 0) < 0) return -1;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// A number above 0 and at most dMax, with a plain message when the text is not one: CLI11's
// own check of a positive number names the whole range of a double. The bound keeps the
// deadline within the clock's range.
CLI::Validator AboveZeroUpTo(double dMax) {
    char szMax[32];
    std::snprintf(szMax, sizeof szMax, "%.0f", dMax);
    const std::string strMax = szMax;
    return CLI::Validator(
        [dMax, strMax](std::string& str) {
            char* pEnd = nullptr;
            const double d = std::strtod(str.c_str(), &pEnd);
            return pEnd != str.c_str() && *pEnd == '\0' && d > 0 && d <= dMax
                       ? std::string()
                       : "must be a number above 0 and at most " + strMax + ", not '" + str + "'";
        },
        "(0, " + strMax + "]");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Records one training of simulated traffic through the recorder library, loaded "
        "with dlopen as the simulator's applications load it."};
    app.name("demo_host");
    double dRate = 2000, dSeconds = 4;
    int nThreads = 4, nTrainNo = 101, nCourseNo = 3;
    std::string strLibrary = DEMO_LIBRARY, strTool = DEMO_DRTOOL;
    app.add_option("-r,--rate", dRate, "messages per second, all threads together")
        ->check(AboveZeroUpTo(1e6))
        ->capture_default_str();
    app.add_option("-d,--duration", dSeconds, "seconds of traffic")
        ->check(AboveZeroUpTo(86400))
        ->capture_default_str();
    app.add_option("-t,--threads", nThreads, "sending threads")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--training", nTrainNo, "training number")->capture_default_str();
    app.add_option("--course", nCourseNo, "course number")->capture_default_str();
    app.add_option("--library", strLibrary, "the recorder library to load")->capture_default_str();
    app.add_option("--drtool", strTool, "drtool, to show what the file holds (empty: not shown)")
        ->capture_default_str();
    int nListen = 0, nPeerPort = 0, nHostId = 0;
    double dStartAt = 0;
    CLI::Option* pListen =
        app.add_option("--listen", nListen,
                       "with --peer: the UDP port on 127.0.0.1 whose datagrams are recorded as "
                       "udp-in")
            ->check(CLI::Range(1, 65535));
    app.add_option("--peer", nPeerPort,
                   "a training on two hosts: udp-out messages also go to this UDP port on "
                   "127.0.0.1, and udp-in is only what --listen receives")
        ->check(CLI::Range(1, 65535))
        ->needs(pListen);
    pListen->needs("--peer");
    app.add_option("--host-id", nHostId, "the number of this host in its messages' flags byte")
        ->check(CLI::Range(0, 255));
    app.add_option("--start-at", dStartAt,
                   "start the traffic at this time (seconds since 1970), so that two hosts begin "
                   "together")
        ->check(AboveZeroUpTo(1e10));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help ends the parse too, and is no error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::fprintf(stderr, "demo_host: %s\n", e.what());
        return 2;
    }
    Peer peer;
    peer.nHostId = nHostId;
    if (nPeerPort != 0) {
        // Bound before the recording starts: nothing the other host sends meanwhile is missed.
        peer.fdRecv = LoopbackSocket(nListen);
        peer.fdSend = LoopbackSocket(0);
        if (peer.fdRecv < 0 || peer.fdSend < 0) {
            std::fprintf(stderr, "demo_host: cannot listen on 127.0.0.1:%d: %s\n", nListen,
                         std::strerror(errno));
            return 1;
        }
        peer.to.sin_family = AF_INET;
        peer.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.to.sin_port = htons(static_cast<uint16_t>(nPeerPort));
    }

    void* pLib = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        std::fprintf(stderr, "demo_host: cannot load the recorder: %s\n", dlerror());
        return 1;
    }
    RecorderApi api{};
    try {
        api = Load(pLib);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_host: %s\n", e.what());
        return 1;
    }
    // The recorder writes into Record_Data/ beside the library it runs from.
    const fs::path folder = fs::canonical(strLibrary).parent_path() / "Record_Data";
    std::printf("loaded %s\n", Shown(strLibrary).c_str());

    api.Start_Work();
    api.Set_DataRecord_Switch(true);
    api.Start_Record(nTrainNo, nCourseNo, 0);
    // Which systems take part, one list per kind of system.
    struct {
        int nKind;
        std::vector<int> vecIDs;
    } systems[] = {{ST_XD, {1, 2, 3}},
                   {ST_DD, {11, 12}},
                   {ST_HD, {21}},
                   {ST_VIEW, {31, 32}},
                   {ST_TEACH, {41}}};
    for (auto& sys : systems) {
        api.Add_Record_Sys(nTrainNo, sys.nKind, sys.vecIDs.data(),
                           static_cast<int>(sys.vecIDs.size()));
    }
    std::printf("recording training %d, course %d: %.0f messages/s from %d threads for %.1f s\n",
                nTrainNo, nCourseNo, dRate, nThreads, dSeconds);

    Counters counters;
    std::atomic<bool> bStopReceiving{false};
    std::thread receiver;
    if (peer.fdRecv >= 0) {
        receiver = std::thread(Receive, std::cref(api), std::cref(peer), std::cref(bStopReceiving),
                               std::ref(counters));
    }
    if (dStartAt > 0) {
        const auto startAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(dStartAt)));
        std::this_thread::sleep_until(
            std::min(startAt, std::chrono::system_clock::now() + std::chrono::seconds(10)));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(dSeconds));
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back(Traffic, std::cref(api), t, dRate / nThreads, deadline,
                                std::cref(peer), std::ref(counters));
    }
    const bool bTerminal = isatty(STDOUT_FILENO) != 0;
    for (int nTick = 1;; ++nTick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(250) * nTick);
        const double dElapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool bDone = dElapsed >= dSeconds;
        // On a terminal one line kept up to date; in a log one line a second.
        if (bTerminal || nTick % 4 == 0 || bDone) {
            std::printf("%s  %5.1f s of %.1f s  %9lld messages%s", bTerminal ? "\r" : "",
                        std::min(dElapsed, dSeconds), dSeconds,
                        static_cast<long long>(counters.Total()), bTerminal && !bDone ? "" : "\n");
            std::fflush(stdout);
        }
        if (bDone) break;
    }
    for (std::thread& th : vecThreads) th.join();
    if (receiver.joinable()) {
        // The other host's last datagrams are on their way still.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bStopReceiving = true;
        receiver.join();
        close(peer.fdRecv);
        close(peer.fdSend);
    }
    // The stop writes out what is still buffered and closes the file.
    api.Stop_Record(nTrainNo, 0, 0);
    api.Stop_Work();
    dlclose(pLib);

    std::printf(peer.fdSend >= 0 ? "recorded %lld messages:" : "sent %lld messages:",
                static_cast<long long>(counters.Total()));
    for (int k = RT_TCP_IN; k <= RT_UDP_VIEW; ++k) {
        static const char* const kNames[] = {"",        "tcp-in",  "udp-in",
                                             "tcp-out", "udp-out", "udp-view"};
        std::printf(" %s %lld", kNames[k],
                    static_cast<long long>(counters.arrByKind[static_cast<size_t>(k)].load()));
    }
    std::printf("\n");
    const fs::path file = FindRecording(folder, nTrainNo, nCourseNo);
    if (file.empty()) {
        std::fprintf(stderr, "demo_host: no recording of training %d in %s\n", nTrainNo,
                     folder.c_str());
        return 1;
    }
    const std::string strFile = Shown(file), strShownTool = Shown(strTool);
    std::printf("recording: %s\n", strFile.c_str());
    if (strTool.empty()) return 0;
    std::printf("\n");
    std::fflush(stdout);
    if (access(strTool.c_str(), X_OK) != 0 || Run({strTool, "info", strFile}) != 0) {
        std::fprintf(stderr, "demo_host: could not run %s to show the file\n", strTool.c_str());
        return 1;
    }
    std::printf("\nmore: %s export %s | head\n      %s plot %s -o rate.svg\n", strShownTool.c_str(),
                strFile.c_str(), strShownTool.c_str(), strFile.c_str());
    return 0;
}
