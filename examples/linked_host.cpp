// The smallest host: links the recorder through its package and records a short training.
#include <cstdio>
#include <cstring>

#include "Data_Record.h"

int main() {
    CData_Record::Start_Work();                 // once: the recorder and its save thread
    CData_Record::Set_DataRecord_Switch(true);  // recording on
    CData_Record::Start_Record(7, 3, 0);        // training 7 of course 3: a new file

    int arrXD[] = {1, 2, 3};
    CData_Record::Add_Record_Sys(7, ST_XD, arrXD, 3);  // the XD systems taking part

    // The recorder keeps the message length plus 32 bytes (at most 1024): the buffer has them.
    unsigned char byMsg[64 + 32] = {0x01, 0x20};  // command number 0x2001, little-endian
    for (int i = 0; i < 10; ++i) {
        std::memcpy(byMsg + 2, &i, sizeof i);
        CData_Record::Record_Data(byMsg, 64, RT_UDP_IN);  // from any thread
    }

    CData_Record::Stop_Record(7, 0, 0);  // writes out the buffers, closes the file
    CData_Record::Stop_Work();           // before the library is unloaded
    std::puts("recorded training 7 of course 3 into Record_Data/ beside libData_Record.so");
    return 0;
}
