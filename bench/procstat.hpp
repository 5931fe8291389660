// Readings of a process and every process below it, from /proc: what a proxy under test
// spends in CPU time and holds in resident memory. A proxy made of several processes (forked
// workers) is read as the sum of its tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace loadgen {

struct ProcessFigures {
  // User and system time of the live processes, plus what their reaped children spent, so a
  // worker that ends between two readings is still counted.
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  // Resident memory with each shared page split among the processes that map it, so forked
  // workers that share their parent's pages are not counted once per worker.
  std::uint64_t proportionalBytes = 0;
};

// Fields of one /proc/PID/stat line that the readings use.
struct StatFields {
  pid_t parent = 0;
  std::uint64_t cpuTicks = 0;  // utime + stime + cutime + cstime
  std::uint64_t residentPages = 0;
};

// Parses a /proc/PID/stat line; the command name may hold spaces and parentheses.
std::optional<StatFields> parseStatLine(std::string_view line);

// The "Pss:" figure of a /proc/PID/smaps_rollup text, in bytes.
std::optional<std::uint64_t> parseProportionalSize(std::string_view smapsRollup);

// Nothing when the root process is gone.
std::optional<ProcessFigures> readProcessTree(pid_t root);

// CPU seconds each thread of a process has spent so far, by thread id; empty when it is gone.
std::map<pid_t, double> readThreadCpu(pid_t pid);

// How busy each thread was between two readings, as a share of one core over `seconds`,
// busiest first. A thread that started after the first reading counts from zero.
std::vector<double> threadBusyShares(const std::map<pid_t, double>& before,
                                     const std::map<pid_t, double>& after, double seconds);

}  // namespace loadgen
