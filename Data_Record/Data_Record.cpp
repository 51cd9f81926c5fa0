#include "Data_Record.h"

#include <atomic>
#include <memory>

#include "qoData_Record.h"

namespace {

// Both start zero-initialised when the library loads; unloading destroys nothing.
// Start_Work stores the recorder with release once it is whole, and the gate loads it with
// acquire: a call that finds it finds it constructed.
std::atomic<CqoData_Record*> m_pqoDataRecord{nullptr};
// Read relaxed: a switch, ordering nothing; the recorder orders its own state.
std::atomic<bool> m_bDataRecordSwith{false};

// The gate of the recording calls: a recorder exists and the switch is on.
CqoData_Record* Gate() {
    CqoData_Record* pRecord = m_pqoDataRecord.load(std::memory_order_acquire);
    if (pRecord == nullptr || !m_bDataRecordSwith.load(std::memory_order_relaxed)) return nullptr;
    return pRecord;
}

}  // namespace

CData_Record::CData_Record() = default;
CData_Record::~CData_Record() = default;

void CData_Record::Start_Work() {
    if (m_pqoDataRecord.load() != nullptr) return;
    // Published only once construction has finished; a failure leaves no recorder behind.
    auto pRecord = std::make_unique<CqoData_Record>();
    m_pqoDataRecord.store(pRecord.release(), std::memory_order_release);
}

void CData_Record::Stop_Work() {
    std::unique_ptr<CqoData_Record> pRecord(m_pqoDataRecord.load());
    m_pqoDataRecord.store(nullptr, std::memory_order_release);
}

void CData_Record::Set_DataRecord_Switch(bool bSwitch) {
    m_bDataRecordSwith = bSwitch;
}

void CData_Record::Start_Record(int nTrainNo, int nCourseNo, int nUnused) {
    if (CqoData_Record* pRecord = Gate()) pRecord->Start_Record(nTrainNo, nCourseNo, nUnused);
}

void CData_Record::Stop_Record(int nTrainNo, int nUnused1, int nUnused2) {
    if (CqoData_Record* pRecord = Gate()) pRecord->Stop_Record(nTrainNo, nUnused1, nUnused2);
}

void CData_Record::Record_Data(const unsigned char* pData, int nLength, int nRecordType) {
    if (CqoData_Record* pRecord = Gate()) pRecord->Record_Data(pData, nLength, nRecordType);
}

void CData_Record::Add_Record_Sys(int nTrainNo, int nSysType, int* pSysID, int nCount) {
    if (CqoData_Record* pRecord = Gate()) {
        pRecord->Record_Training_SysID(nTrainNo, pSysID, nCount, nSysType);
    }
}
