// What paced traffic feeds: a recorder recording a training, or the baseline sink.
#pragma once

#include <memory>

#include "bench_support.h"
// recorder_probe.h takes these from its includer.
#include <unistd.h>

#include <cstring>

#include "recorder_probe.h"

namespace benchsupport {

struct CaptureTarget {
    // A recorder that has started training nTrain, or with bBaseline the baseline sink.
    CaptureTarget(bool bBaseline, int nTrain) {
        if (bBaseline) {
            pSink = std::make_unique<BaselineSink>(CqoData_Record::kSwitchCount + 1,
                                                   BaselineSink::Build::kInPlace);
            fnCapture = [this](const unsigned char* p, int n, int k) { pSink->Capture(p, n, k); };
        } else {
            pRec = std::make_unique<CqoData_Record>();
            pProbe = std::make_unique<CqoData_RecordProbe>(*pRec);
            pRec->Start_Record(nTrain, kCourse, 0);
            fnCapture = [this](const unsigned char* p, int n, int k) {
                pRec->Record_Data(p, n, k);
            };
        }
    }
    CaptureTarget(const CaptureTarget&) = delete;
    CaptureTarget& operator=(const CaptureTarget&) = delete;

    std::unique_ptr<CqoData_Record> pRec;
    std::unique_ptr<CqoData_RecordProbe> pProbe;
    std::unique_ptr<BaselineSink> pSink;
    Traffic::CaptureFn fnCapture;
};

}  // namespace benchsupport
