// The benchmark families, registered by main.
#pragma once

namespace benchsupport {

// bLong adds a minute of traffic to the run.
void RegisterCaptureBenchmarks(bool bLong);
void RegisterWriterBenchmarks();
void RegisterRecoverBenchmarks();  // drtool recover beside cp
// Ends the training that the capture benchmarks record into.
void ShutdownCaptureBenchmarks();

}  // namespace benchsupport
