// A child process for tests: the built programs started with their arguments, their standard
// error kept in a file, ended when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace skeintest {

class ChildProcess {
 public:
  // Starts `program` with `args`; standard output and error go to a temporary file.
  // `workDir` (when not empty) becomes the child's working directory.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& workDir = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status, or nothing if it has not ended within the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running();
  // Signals the child and every process of its group.
  void kill(int signal = 9);
  // What the child wrote to standard output and standard error so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outputPath_;
};

// Runs a program to its end (at most `limit`) and returns its status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult runToEnd(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(20),
                   const std::string& workDir = {});

// Whether a program is on PATH.
bool haveProgram(const std::string& name);

// Whether a missing peer fails the test instead of skipping it: scripts/test installs every
// peer and sets SKEIN_PEERS_REQUIRED, so there a missing one is a broken machine, not a reason
// to pass quietly. A developer running one test binary by hand still gets the skip.
bool peersRequired();

}  // namespace skeintest

// Ends the current test when `present` is false: a failure under scripts/test, a skip with
// `what` as the reason otherwise. For use in a test body or a fixture's SetUp.
#define SKEIN_REQUIRE_PEER(present, what)                        \
  do {                                                           \
    if (!(present)) {                                            \
      if (::skeintest::peersRequired()) {                        \
        FAIL() << what << " (scripts/install-deps installs it)"; \
      } else {                                                   \
        GTEST_SKIP() << what;                                    \
      }                                                          \
    }                                                            \
  } while (false)

namespace skeintest {}  // namespace skeintest
