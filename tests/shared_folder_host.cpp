// A host application for the tests of several applications that share one install folder: it
// loads the recorder with dlopen, as the simulator's applications do, and records rounds of one
// training, each started when the test releases it. Every message carries this process's id,
// the round and a sequence number, so that a file shows whose messages it holds.
//
//   shared_folder_host LIBRARY TRAIN COURSE MESSAGES READY_FD GO_FD...
//
// Before each round the host writes one byte to READY_FD, then waits until the round's GO_FD
// reaches its end (the test closes its side for all hosts at once), then records training
// TRAIN + round of course COURSE with MESSAGES messages of all five kinds.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "host_interface.h"

namespace {

bool Ready(int nFd) {
    const char c = 'r';
    ssize_t n;
    while ((n = write(nFd, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// Returns at the end of the pipe: the moment the test releases every host.
bool WaitForGo(int nFd) {
    char c;
    ssize_t n;
    while ((n = read(nFd, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s LIBRARY TRAIN COURSE MESSAGES READY_FD GO_FD...\n",
                     argv[0]);
        return 2;
    }
    const int nTrain = std::atoi(argv[2]), nCourse = std::atoi(argv[3]);
    const int nMessages = std::atoi(argv[4]), nReadyFd = std::atoi(argv[5]);
    std::vector<int> vecGoFds;
    for (int i = 6; i < argc; ++i) vecGoFds.push_back(std::atoi(argv[i]));

    void* pLib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    testsupport::HostInterface api{};
    try {
        api = testsupport::ResolveHostInterface(pLib);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 4;
    }
    api.Start_Work();
    api.Set_DataRecord_Switch(true);
    const int nPid = static_cast<int>(getpid());
    for (int nRound = 0; nRound < static_cast<int>(vecGoFds.size()); ++nRound) {
        if (!Ready(nReadyFd)) return 5;
        if (!WaitForGo(vecGoFds[static_cast<size_t>(nRound)])) return 6;
        api.Start_Record(nTrain + nRound, nCourse, 0);
        for (int nSeq = 0; nSeq < nMessages; ++nSeq) {
            unsigned char byMsg[48] = {0x21, 0x00};
            std::memcpy(byMsg + 2, &nPid, 4);
            std::memcpy(byMsg + 6, &nRound, 4);
            std::memcpy(byMsg + 10, &nSeq, 4);
            api.Record_Data(byMsg, 16, 1 + nSeq % 5);
        }
        api.Stop_Record(nTrain + nRound, 0, 0);
    }
    api.Stop_Work();
    return 0;
}
