// The client side of the benchmark. Each workload runs on its own set of io_contexts, takes
// its readings of the proxy under test inside its own measuring window, and returns figures
// for the command line to print. Every wait is bounded, so a proxy that stalls makes a
// workload report failures instead of hanging.
#pragma once

#include "tunnel.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace loadgen {

struct WorkloadOptions {
  Route route;
  std::size_t threads = 1;
  double seconds = 5;
  // The proxy process whose CPU time or memory the workload reads, when there is one.
  std::optional<pid_t> proxyPid;
};

// Bulk transfer: `streams` tunnels, each receiving from the origin as fast as it can.
struct StreamFigures {
  std::size_t established = 0;
  std::uint64_t bytes = 0;  // received inside the measuring window
  double seconds = 0;
  std::optional<double> proxyCpuSeconds;
};
StreamFigures runStreams(const WorkloadOptions& options, std::size_t streams);

// Connection rate: `concurrency` loops, each opening a tunnel, exchanging one small echo and
// waiting for the origin to close, again and again.
struct RateFigures {
  std::uint64_t completed = 0;  // inside the measuring window
  std::uint64_t failed = 0;
  double seconds = 0;
  // Time from connecting to the origin's close, the median of every exchange that completed.
  std::optional<double> medianSeconds;
  // The proxy's CPU time inside the window, and the share of a core each of its threads was
  // busy there, busiest first.
  std::optional<double> proxyCpuSeconds;
  std::vector<double> proxyThreadShares;
};
RateFigures runRate(const WorkloadOptions& options, std::size_t concurrency);

// Idle tunnels: opens `tunnels` tunnels (each proven open end to end by one byte from the
// origin), holds them and reads how much the proxy's resident memory grew.
struct IdleFigures {
  std::size_t opened = 0;
  std::size_t failed = 0;
  std::optional<std::int64_t> proxyResidentGrowth;      // bytes
  std::optional<std::int64_t> proxyProportionalGrowth;  // bytes
};
// `hold` keeps the tunnels open that much longer after the reading, to look at the proxy.
IdleFigures runIdle(const WorkloadOptions& options, std::size_t tunnels, std::size_t concurrency,
                    double hold = 0);

}  // namespace loadgen
