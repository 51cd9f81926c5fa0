// The big recording that drtool's benchmarks read: a million messages over the five kinds
// unless DRTOOL_BENCH_MESSAGES says how many, written once a run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "written_fixture.h"

namespace benchsupport {

inline int64_t Messages() {
    const char* sz = std::getenv("DRTOOL_BENCH_MESSAGES");
    return sz != nullptr ? std::atoll(sz) : 1000000;
}

// A training of an hour's traffic over the five kinds, 1 ms apart in turn, payloads from 40 to
// 1024 bytes (a mean of about 280) with the command in the first two bytes.
struct BigFile {
    testsupport::TempDir dir{"read-bench"};
    std::string strPath = dir.file("1-2-3.db");
    int64_t nMessages = Messages();
    BigFile() {
        const int64_t nDate = 20261222, nStart = 36000000;
        drtest::WrittenRecording file(strPath, 1, 2, nDate, nStart, nStart + nMessages);
        std::string str(1024, '\0');
        for (size_t i = 0; i < str.size(); ++i) str[i] = static_cast<char>(i * 131 + 7);
        for (int64_t i = 0; i < nMessages; ++i) {
            const auto nCommand = static_cast<uint16_t>(0x2001 + i % 13);
            std::memcpy(&str[0], &nCommand, 2);
            const size_t nLength = i % 50 == 0 ? 1024 : 40 + static_cast<size_t>(i * 37 % 440);
            file.Add(static_cast<int>(1 + i % 5), nStart + i, str.substr(0, nLength));
        }
    }
};
inline const BigFile& TheFile() {
    static const BigFile s_file;
    return s_file;
}

}  // namespace benchsupport
