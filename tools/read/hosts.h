// Recordings of one training taken from several hosts, each under a name, for the verbs that
// read them together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

// One host's recording as given on the command line: "NAME=PATH", or PATH alone, whose host
// is then the folder above its Record_Data folder (or the file's name outside one).
struct HostFile {
    std::string strHost, strPath;
};
HostFile ParseHostFile(const std::string& strArg);  // UsageError for an empty name or file

struct HostRecording {
    std::string strHost;
    std::unique_ptr<Recording> pRec;
};
// Opens the recordings; throws Error on a bad file, UsageError on a host named twice.
std::vector<HostRecording> OpenHosts(const std::vector<HostFile>& vecFiles);

// Why the recordings are not one training: different training or course numbers, or spans
// that do not overlap. Empty when they are one.
std::string NotOneTraining(const std::vector<HostRecording>& vecHosts);

}  // namespace drtool
