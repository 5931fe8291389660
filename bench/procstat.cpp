/*
 * Samples CPU time and memory from the text files under /proc. A tree reading first takes one
 * snapshot of the stat lines of all listed processes, indexes it by parent, then walks down from
 * the root and adds up ticks, pages and proportional size. Thread readings go through the same
 * stat parser, and busy shares come from the difference between two of them. Processes and threads
 * may end during a scan, so entries that cannot be read are skipped instead of failing the whole
 * reading.
 */
#include "procstat.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace loadgen {

namespace {

// Times in stat lines are in clock ticks; at 100 per second, 250 ticks make 2.5 seconds.
const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));

std::optional<StatFields> readStatFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return parseStatLine(line);
}

std::optional<StatFields> readStat(pid_t pid) {
  return readStatFile("/proc/" + std::to_string(pid) + "/stat");
}

// Numeric entries of a /proc directory: processes, or the threads of one.
std::vector<pid_t> numericEntries(const std::string& directory) {
  std::vector<pid_t> ids;
  std::error_code ec;
  // With ec passed in, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const auto name = entry.path().filename().string();
    pid_t id = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), id);
    // The whole name has to be a number: 12 is kept, while self or 12a is dropped.
    if (perr == std::errc() && end == name.data() + name.size()) ids.push_back(id);
  }
  return ids;
}

// A smaps_rollup that cannot be read counts as 0, so the sum in readProcessTree can fall short
// without an error.
std::uint64_t readProportionalSize(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::stringstream text;
  text << in.rdbuf();
  return parseProportionalSize(text.str()).value_or(0);
}

std::map<pid_t, StatFields> readAllProcesses() {
  std::map<pid_t, StatFields> all;
  for (pid_t pid : numericEntries("/proc")) {
    // A process may end between the listing and the read; it is simply left out.
    if (auto fields = readStat(pid)) all.emplace(pid, *fields);
  }
  return all;
}

}  // namespace

std::optional<StatFields> parseStatLine(std::string_view line) {
  // pid (comm) state ppid ... ; comm ends at the last ')'.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(line.substr(close + 1))};
  std::vector<std::string> fields;  // fields[0] is field 3 of the line (state)
  for (std::string f; rest >> f;) fields.push_back(f);
  // Field numbers as proc(5) counts them, from 1.
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    // The line's first two fields are not in the vector, so field 14 (utime) is at index 11.
    const auto& text = fields[number - 3];
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A negative value becomes 0, since the cast would otherwise wrap it to a huge unsigned
    // number.
    return static_cast<std::uint64_t>(value < 0 ? 0 : value);
  };
  auto ppid = field(4), utime = field(14), stime = field(15), cutime = field(16),
       cstime = field(17), rss = field(24);
  // One missing or non-numeric field rejects the whole line, so no partly filled result gets into
  // a sum.
  if (!ppid || !utime || !stime || !cutime || !cstime || !rss) return std::nullopt;
  return StatFields{static_cast<pid_t>(*ppid), *utime + *stime + *cutime + *cstime, *rss};
}

std::optional<std::uint64_t> parseProportionalSize(std::string_view smapsRollup) {
  // The leading newline ties the key to the start of a line, so SwapPss: does not match.
  constexpr std::string_view key = "\nPss:";
  auto at = smapsRollup.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = smapsRollup.substr(at + key.size());
  auto digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), kib);
  if (ec != std::errc() || std::string_view(end, 3) != " kB") return std::nullopt;
  // The kernel's kB is 1024 bytes: 12 kB gives 12288.
  return kib * 1024;
}

std::optional<ProcessFigures> readProcessTree(pid_t root) {
  auto all = readAllProcesses();
  if (!all.contains(root)) return std::nullopt;
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, fields] : all) children.emplace(fields.parent, pid);

  static const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessFigures figures;
  // Used as a stack for a depth-first walk, which avoids recursion however deep the tree is.
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t pid = pending.back();
    pending.pop_back();
    // at() finds an entry here: the root was checked above, and each child pid was taken from the
    // keys of this same snapshot.
    const auto& fields = all.at(pid);
    figures.cpuSeconds += static_cast<double>(fields.cpuTicks) / ticksPerSecond;
    figures.residentBytes += fields.residentPages * pageSize;
    figures.proportionalBytes += readProportionalSize(pid);
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return figures;
}

std::map<pid_t, double> readThreadCpu(pid_t pid) {
  std::map<pid_t, double> threads;
  const auto tasks = "/proc/" + std::to_string(pid) + "/task";
  for (pid_t tid : numericEntries(tasks)) {
    if (auto fields = readStatFile(tasks + "/" + std::to_string(tid) + "/stat")) {
      threads.emplace(tid, static_cast<double>(fields->cpuTicks) / ticksPerSecond);
    }
  }
  return threads;
}

// For a thread at 0.5 CPU seconds before and 1.5 after, over 2 seconds, the share is 0.5. Threads
// are taken from the second reading, so one that ended in between does not appear.
std::vector<double> threadBusyShares(const std::map<pid_t, double>& before,
                                     const std::map<pid_t, double>& after, double seconds) {
  std::vector<double> shares;
  // Avoids dividing by zero when no time has passed.
  if (seconds <= 0) return shares;
  for (const auto& [tid, cpu] : after) {
    auto earlier = before.find(tid);
    shares.push_back((cpu - (earlier == before.end() ? 0.0 : earlier->second)) / seconds);
  }
  // Sorting the reversed range in ascending order leaves the vector in descending order.
  std::sort(shares.rbegin(), shares.rend());
  return shares;
}

}  // namespace loadgen
