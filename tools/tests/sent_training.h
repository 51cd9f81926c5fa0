// A training of messages given byte for byte, recorded by the recorder: what the decoding tests
// compare the decoded values with.
#pragma once

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qoData_Record.h"
#include "recorder_probe.h"
#include "test_support.h"

namespace drtest {

// A struct as a host sends it: the recorder keeps the given length plus 32 bytes, so the buffer
// holds 32 more, filled behind the message with the training's fill byte.
struct Send {
    int nKind;
    std::vector<unsigned char> vecBytes;
    int nLength;
};

// One training of the given messages, recorded by the recorder; the file goes with the object.
class Training {
  public:
    static constexpr int kCourse = 6;

    explicit Training(const std::vector<Send>& vecSend, unsigned char nFill = 0) {
        m_nTrainNo = testsupport::UniqueTrainNo();
        {
            CqoData_Record rec;
            rec.Start_Record(m_nTrainNo, kCourse, 0);
            for (const Send& send : vecSend) {
                std::vector<unsigned char> vecBuffer(
                    std::max<size_t>(1024, send.vecBytes.size()) + 32, nFill);
                std::memcpy(vecBuffer.data(), send.vecBytes.data(), send.vecBytes.size());
                rec.Record_Data(vecBuffer.data(), send.nLength, send.nKind);
            }
            rec.Stop_Record(m_nTrainNo, 0, 0);
        }
        const auto vecFiles = testsupport::TrainingFiles(m_nTrainNo, kCourse);
        if (vecFiles.size() != 1) throw std::runtime_error("expected one file per training");
        m_strFile = vecFiles[0];
    }
    ~Training() { testsupport::RemoveTrainingFiles(m_nTrainNo, kCourse); }
    Training(const Training&) = delete;
    Training& operator=(const Training&) = delete;
    const std::string& File() const { return m_strFile; }

  private:
    int m_nTrainNo = 0;
    std::string m_strFile;
};

}  // namespace drtest
