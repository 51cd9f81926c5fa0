// Recordings of one training taken from several hosts, each under a name, for the verbs that
// read them together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

// One host's recording, under the host's name.
struct HostRecording {
    std::string strHost;
    std::unique_ptr<Recording> pRec;
};
// Why the recordings are not one training: different training or course numbers, or spans
// that do not overlap. Empty when they are one.
std::string NotOneTraining(const std::vector<HostRecording>& vecHosts);

}  // namespace drtool
