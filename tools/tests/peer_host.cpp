// One host of a networked training, for drtool's tests of several hosts: it loads the recorder
// with dlopen from the folder it is given, as the simulator's applications do, and records the
// UDP messages it sends and those it receives. The test starts one process per host.
//
//   peer_host LIBRARY TRAINING COURSE HOST_ID RECV_FD SEND_PORT COUNT INTERVAL_US CTRL_IN CTRL_OUT
//
// RECV_FD is a bound UDP socket inherited from the test; COUNT messages go to 127.0.0.1:SEND_PORT,
// one every INTERVAL_US. The test paces the host through two pipes: the host writes "r" once it
// records and waits for a byte before it sends; it writes "s" once it has sent everything and
// waits for a byte before it stops recording.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_interface.h"
#include "peer_messages.h"

namespace {

constexpr int kUdpIn = 2, kUdpOut = 4;

void Signal(int fd, char c) {
    if (write(fd, &c, 1) != 1) throw std::runtime_error("control pipe closed");
}
void Await(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1) throw std::runtime_error("control pipe closed");
}

int Run(char** argv) {
    void* pLib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    const testsupport::HostInterface api = testsupport::ResolveHostInterface(pLib);
    const int nTrainNo = std::atoi(argv[2]), nCourseNo = std::atoi(argv[3]);
    const int nHost = std::atoi(argv[4]), fdRecv = std::atoi(argv[5]);
    const int nSendPort = std::atoi(argv[6]), nCount = std::atoi(argv[7]);
    const int nIntervalUs = std::atoi(argv[8]);
    const int fdCtrlIn = std::atoi(argv[9]), fdCtrlOut = std::atoi(argv[10]);

    api.Start_Work();
    api.Set_DataRecord_Switch(true);
    api.Start_Record(nTrainNo, nCourseNo, 0);
    Signal(fdCtrlOut, 'r');
    Await(fdCtrlIn);

    // Every datagram received is handed over as it came, with the 32 bytes more that the
    // recorder reads from the buffer.
    std::atomic<bool> bStop{false};
    std::thread receiver([&] {
        timeval tv{0, 20000};
        setsockopt(fdRecv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<unsigned char> vecBuffer(65536 + 32);
        while (!bStop) {
            const ssize_t n = recv(fdRecv, vecBuffer.data(), 65536, 0);
            if (n < 0) continue;
            std::memset(vecBuffer.data() + n, 0, 32);
            api.Record_Data(vecBuffer.data(), static_cast<int>(n), kUdpIn);
        }
    });

    const int fdSend = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(nSendPort));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nCount; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(nIntervalUs) * i);
        // Bytes after the message differ from what the receiver's buffer holds there.
        std::vector<unsigned char> vecMsg = peertest::Message(nHost, i);
        const size_t nLength = vecMsg.size();
        vecMsg.resize(nLength + 32, 0xAA);
        // Recorded before it goes: a pause of this thread in between makes a delay longer,
        // never shorter than the network's.
        api.Record_Data(vecMsg.data(), static_cast<int>(nLength), kUdpOut);
        sendto(fdSend, vecMsg.data(), nLength, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    Signal(fdCtrlOut, 's');
    Await(fdCtrlIn);
    bStop = true;
    receiver.join();
    api.Stop_Record(nTrainNo, 0, 0);
    api.Stop_Work();
    close(fdSend);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(stderr,
                     "usage: peer_host LIBRARY TRAINING COURSE HOST_ID RECV_FD SEND_PORT "
                     "COUNT INTERVAL_US CTRL_IN CTRL_OUT\n");
        return 2;
    }
    try {
        return Run(argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer_host: %s\n", e.what());
        return 1;
    }
}
