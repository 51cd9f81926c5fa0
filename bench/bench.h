// The benchmark families, registered by main.
#pragma once

namespace benchsupport {

// bLong adds a minute of traffic to the run.
void RegisterCaptureBenchmarks(bool bLong);
void RegisterWriterBenchmarks();
void RegisterRecoverBenchmarks();  // drtool recover beside cp
// The recording rate beside spdlog's asynchronous logger; registers nothing when the benchmarks
// were built without spdlog.
void RegisterPeerBenchmarks();
// The writer with synchronous=OFF; with nLongSeconds > 0 also the sustained rate, the stall
// and the latency at a rate, whose long runs last nLongSeconds.
void RegisterSustainedBenchmarks(int nLongSeconds);
// The child process of the sustained benchmarks.
int SustainRunMain(int nPayload, double dRate, int nSeconds, int nStallAtMs, bool bTimed,
                   bool bBaseline);
// Ends the training that the capture benchmarks record into.
void ShutdownCaptureBenchmarks();

}  // namespace benchsupport
