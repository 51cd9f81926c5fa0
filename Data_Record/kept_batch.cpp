#include "kept_batch.h"

#include <algorithm>

#include "CommonAPI.h"

void KeptBatch::Failed(int nTrainNo, size_t nCount, const std::string& strCause,
                       Clock::time_point tNextTry) {
    // The first failure is reported; the tries after it are counted in the line of the end.
    if (!Kept()) {
        m_strCause = strCause;
        Report_Outcome(nTrainNo, nCount, "not written (" + strCause + "), kept for retry");
    }
    ++m_nFailedTries;
    m_tNextTry = tNextTry;
}

void KeptBatch::Lost(int nTrainNo, size_t nCount, const std::string& strCause) {
    Report_Dropped(nTrainNo, m_nDropped + nCount, strCause);
    Forget();
}

void KeptBatch::Written(int nTrainNo, size_t nCount) {
    if (Kept()) {
        if (m_nDropped > 0) Report_Dropped(nTrainNo, m_nDropped, m_strCause);
        Report_Outcome(nTrainNo, nCount,
                       Str_Format("written after %d %s", m_nFailedTries,
                                  m_nFailedTries == 1 ? "retry" : "retries"));
    }
    Forget();
}

void KeptBatch::Bound(int nTrainNo, size_t nSaving, size_t nReceived, size_t nLimit) {
    if (!Kept() || nSaving <= m_nFrom) return;
    const size_t nKept = nSaving - m_nFrom;
    const size_t nWaiting = nKept + nReceived;
    if (nWaiting <= nLimit) return;
    // The oldest records go first; the records behind the batch are never touched here.
    const size_t nDrop = std::min(nKept, nWaiting - nLimit);
    m_nFrom += nDrop;
    m_nDropped += nDrop;
    if (m_nFrom < nSaving) return;
    Report_Dropped(nTrainNo, m_nDropped, m_strCause);
    Forget();
}

void KeptBatch::DropAll(int nTrainNo, size_t nWaiting) {
    Report_Dropped(nTrainNo, m_nDropped + nWaiting, m_strCause);
    Forget();
}

void KeptBatch::Abandon(int nTrainNo) {
    // What the memory bound dropped is counted only when the batch is done with.
    if (m_nDropped > 0) Report_Dropped(nTrainNo, m_nDropped, m_strCause);
    Forget();
    m_nFrom = 0;
}

void KeptBatch::Report_Dropped(int nTrainNo, size_t nCount, const std::string& strCause) {
    Report_Outcome(nTrainNo, nCount, "not written (" + strCause + "), dropped");
}

void KeptBatch::Report_Outcome(int nTrainNo, size_t nCount, const std::string& strWhat) {
    OutDebugString("Data_Record: training %d: %zu %s %s\n", nTrainNo, nCount,
                   nCount == 1 ? "message" : "messages", strWhat.c_str());
}

void KeptBatch::Forget() {
    m_nFailedTries = 0;
    m_nDropped = 0;
    m_strCause.clear();
}
