// The recorder's interface for the simulator's applications.
//
//   CData_Record::Start_Work();                  // once, creates the recorder
//   CData_Record::Set_DataRecord_Switch(true);   // recording on
//   CData_Record::Start_Record(nTrainNo, nCourseNo, 0);
//   CData_Record::Record_Data(pMsg, nLen, RT_UDP_IN);   // from any thread
//   CData_Record::Add_Record_Sys(nTrainNo, ST_XD, pIDs, nIDs);
//   CData_Record::Stop_Record(nTrainNo, 0, 0);
//   CData_Record::Stop_Work();                   // before unloading the library
//
// While no recorder exists or the switch is off, the four recording calls do nothing.
// Start_Work and Stop_Work are called from one thread while no other call is in progress.
// Record_Data reads min(nLen + 32, 1024) bytes of pMsg.
// Start_Work takes the bound on the recorder's memory from DATA_RECORD_MEMORY_MB (MiB); past
// it Record_Data drops the message, and the drops are counted in a loss line. It also brings
// the storage of the first messages into memory (about 9 MiB), so that no start waits for it.
//
// This header is the recorder's whole interface for a host; the recorder's internals are not
// installed.
#pragma once

#if defined(__GNUC__)
#define DATA_RECORD_API __attribute__((visibility("default")))
#else
#define DATA_RECORD_API
#endif

// Record kinds: which message table a record goes to.
enum {
    RT_TCP_IN = 1,
    RT_UDP_IN = 2,
    RT_TCP_OUT = 3,
    RT_UDP_OUT = 4,
    RT_UDP_VIEW = 5,
};

// System kinds: which identifier column of the training row a list goes to.
enum {
    ST_XD = 100,
    ST_DD = 110,
    ST_HD = 120,
    ST_VIEW = 500,
    ST_TEACH = 600,
};

class DATA_RECORD_API CData_Record {
  public:
    CData_Record();
    ~CData_Record();

    static void Start_Work();
    static void Stop_Work();
    static void Set_DataRecord_Switch(bool bSwitch);

    static void Start_Record(int nTrainNo, int nCourseNo, int nUnused);
    static void Stop_Record(int nTrainNo, int nUnused1, int nUnused2);
    static void Record_Data(const unsigned char* pData, int nLength, int nRecordType);
    static void Add_Record_Sys(int nTrainNo, int nSysType, int* pSysID, int nCount);
};
