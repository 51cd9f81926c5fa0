// The messages each host of the tests with several hosts sends, known to the host program and
// to the tests alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace peertest {

constexpr uint16_t kState = 0x4001, kHeartbeat = 0x4002, kTile = 0x4003;
constexpr int kHeartbeatEvery = 25;  // message i with i % 25 == 0 is a heartbeat
constexpr int kTileEvery = 40;       // message i with i % 40 == 7 is longer than a record keeps

inline uint16_t Command(int nSeq) {
    if (nSeq % kHeartbeatEvery == 0) return kHeartbeat;
    if (nSeq % kTileEvery == 7) return kTile;
    return kState;
}

// Message nSeq of host nHost: command (little-endian), host, sequence number, a body. The
// heartbeats of a host are all the same bytes; tiles are longer than a record keeps.
inline std::vector<unsigned char> Message(int nHost, int nSeq) {
    const uint16_t nCommand = Command(nSeq);
    size_t nLength = 20 + static_cast<size_t>(nSeq * 37 % 280);
    if (nCommand == kHeartbeat) nLength = 12;
    if (nCommand == kTile) nLength = 1200;
    std::vector<unsigned char> vec(nLength);
    vec[0] = static_cast<unsigned char>(nCommand & 0xFF);
    vec[1] = static_cast<unsigned char>(nCommand >> 8);
    vec[2] = static_cast<unsigned char>(nHost);
    const int32_t nNumber = nCommand == kHeartbeat ? 0 : nSeq;
    std::memcpy(&vec[4], &nNumber, 4);
    for (size_t i = 8; i < nLength; ++i) {
        vec[i] = static_cast<unsigned char>((i * 13 + static_cast<size_t>(nHost)) & 0xFF);
    }
    return vec;
}

}  // namespace peertest
