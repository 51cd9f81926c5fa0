// Built without spdlog: no peer to measure the recording rate against.
#include "bench.h"

namespace benchsupport {

void RegisterPeerBenchmarks() {}

}  // namespace benchsupport
