// The batch of the saving buffer that a failure which can pass keeps in memory for retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// What became of the saving buffer's records, from the first try of a batch to its end: the
// records still to write, the tries that failed, the records that the memory bound dropped,
// why the first try failed, and when the next may come. Each outcome is reported as one line
// for the training whose file the batch was meant for.
//
// Not locked itself: the recorder's database lock guards it, with the saving buffer it counts.
class KeptBatch {
  public:
    using Clock = std::chrono::steady_clock;

    bool Kept() const { return m_nFailedTries > 0; }
    int FailedTries() const { return m_nFailedTries; }
    // The first record of the saving buffer neither written nor dropped.
    size_t From() const { return m_nFrom; }
    // True when no batch is kept, or when the kept one's pause is over.
    bool Due() const { return !Kept() || Clock::now() >= m_tNextTry; }
    // The saving buffer was emptied: its next batch starts at its first record.
    void Restart() { m_nFrom = 0; }

    // What became of a try of the saving buffer's nCount records from From().
    // It failed for strCause, which can pass: the batch is kept and tried again at tNextTry.
    void Failed(int nTrainNo, size_t nCount, const std::string& strCause,
                Clock::time_point tNextTry);
    // It failed for strCause, which does not pass: the batch is dropped.
    void Lost(int nTrainNo, size_t nCount, const std::string& strCause);
    void Written(int nTrainNo, size_t nCount);

    // Drops the oldest records of a kept batch, the saving buffer holding nSaving records,
    // until it and the nReceived records behind it number at most nLimit.
    void Bound(int nTrainNo, size_t nSaving, size_t nReceived, size_t nLimit);
    // Drops the kept batch and the nWaiting records still to write with it, at a stop whose
    // time is over.
    void DropAll(int nTrainNo, size_t nWaiting);
    // The recorder goes away with the batch: what the bound dropped is reported, the rest is
    // the recorder's to count.
    void Abandon(int nTrainNo);

    // The loss line: nCount messages of training nTrainNo dropped for strCause. Also the line
    // of what capture drops at the memory bound.
    static void Report_Dropped(int nTrainNo, size_t nCount, const std::string& strCause);

  private:
    // One line: what became of nCount messages of training nTrainNo.
    static void Report_Outcome(int nTrainNo, size_t nCount, const std::string& strWhat);
    void Forget();

    size_t m_nFrom = 0;
    int m_nFailedTries = 0;        // 0: no batch is kept, and the two below are 0 and empty
    size_t m_nDropped = 0;         // records of the kept batch that the bound dropped
    std::string m_strCause;        // why its first try failed
    Clock::time_point m_tNextTry;  // its next try, not before
};
