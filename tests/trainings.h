// The trainings one test records: fresh training numbers, and their files removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder_probe.h"

namespace testsupport {

class TestTrainings {
  public:
    explicit TestTrainings(int nCourseNo) : m_nCourseNo(nCourseNo) {}
    ~TestTrainings() {
        for (int n : m_vecTrainNos) RemoveTrainingFiles(n, m_nCourseNo);
    }
    TestTrainings(const TestTrainings&) = delete;
    TestTrainings& operator=(const TestTrainings&) = delete;

    int New() {
        m_vecTrainNos.push_back(UniqueTrainNo());
        return m_vecTrainNos.back();
    }
    // The one file of a training; a test failure when there is none or more than one.
    std::string OnlyFile(int nTrainNo) const {
        const auto vecFiles = TrainingFiles(nTrainNo, m_nCourseNo);
        EXPECT_EQ(vecFiles.size(), 1u) << "training " << nTrainNo;
        return vecFiles.empty() ? std::string() : vecFiles[0];
    }

  private:
    int m_nCourseNo;
    std::vector<int> m_vecTrainNos;
};

}  // namespace testsupport
