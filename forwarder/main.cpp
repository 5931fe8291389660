// skeinlet: a forwarding proxy driven by its command line.
#include "config/certificate.hpp"
#include "config/node.hpp"
#include "config/options.hpp"
#include "core/constants.hpp"
#include "core/freed_memory.hpp"
#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "listen/listener.hpp"
#include "outbound/dialer.hpp"

#include <fmt/format.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace skeinlet {
namespace {

#if defined(__clang__)
// The macro is itself a string literal, so the compiler joins it to the prefix; run() prints the
// result for -V.
constexpr const char* toolchainVersion = "clang " __clang_version__;
#else
constexpr const char* toolchainVersion = "gcc " __VERSION__;
#endif

// The logging facility's own options, set through its flag registry.
void addLoggingOptions(OptionSet& options) {
  // Each setter returns an error text, empty for success. The inner lambda keeps only the flag's
  // pointer, so the name must outlive the option set, as the string literals below do.
  auto setFlag = [](const char* flag) {
    return [flag](const std::string& value) -> std::string {
      if (google::SetCommandLineOption(flag, value.c_str()).empty()) return "parse error";
      return {};
    };
  };
  // The value goes through parseBool first and reaches the flag registry only as "true" or
  // "false".
  auto setBoolFlag = [](const char* flag) {
    return [flag](const std::string& value) -> std::string {
      auto b = parseBool(value);
      if (!b) return "parse error";
      google::SetCommandLineOption(flag, *b ? "true" : "false");
      return {};
    };
  };
  // Takes a severity's name in any case or its index: "warning" and "1" both set 1, while "4" and
  // "01" match nothing and are refused.
  auto setSeverity = [](const std::string& value) -> std::string {
    static const char* names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    for (int i = 0; i < 4; ++i) {
      if (strcasecmp(value.c_str(), names[i]) == 0 || value == std::to_string(i)) {
        FLAGS_stderrthreshold = i;
        return {};
      }
    }
    return "parse error";
  };
  auto setBacktraceAt = [](const std::string& value) -> std::string {
    // file:N, or nothing to switch it off
    auto colon = value.rfind(':');
    // The checks run left to right, so the digit scan starts only behind a real colon. "a.cc:12"
    // has its last colon at 4 and only digits from 5 on, so it passes; "a.cc", ":12", "a.cc:" and
    // "a.cc:1x" are refused.
    if (!value.empty() && (colon == std::string::npos || colon == 0 || colon + 1 == value.size() ||
                           value.find_first_not_of("0123456789", colon + 1) != std::string::npos)) {
      return "syntax error: expect file:N";
    }
    google::SetCommandLineOption("log_backtrace_at", value.c_str());
    return {};
  };
  options.add({.name = "alsologtostderr",
               .help = "log to standard error as well as files",
               .isBool = true,
               .set = setBoolFlag("alsologtostderr")});
  options.add({.name = "log_backtrace_at",
               .valueWord = "value",
               .help = "when logging hits line file:N, emit a stack trace",
               .set = setBacktraceAt});
  options.add({.name = "log_dir",
               .valueWord = "string",
               .help = "If non-empty, write log files in this directory",
               .set = setFlag("log_dir")});
  options.add({.name = "logtostderr",
               .help = "log to standard error instead of files",
               .isBool = true,
               .set = setBoolFlag("logtostderr")});
  // The listed default, 2, is ERROR, which run() sets before parsing; the two have to change
  // together.
  options.add({.name = "stderrthreshold",
               .valueWord = "value",
               .help = "logs at or above this threshold go to stderr",
               .defaultText = "2",
               .set = setSeverity});
  options.add(
      {.name = "v", .valueWord = "value", .help = "log level for V logs", .set = setFlag("v")});
  options.add({.name = "vmodule",
               .valueWord = "value",
               .help = "comma-separated list of pattern=N settings for file-filtered logging",
               .set = setFlag("vmodule")});
}

// glog wants the attribute form: clang does not count [[noreturn]] in the pointer type.
__attribute__((noreturn)) void exitAfterFatal() {
  // _exit runs no destructors and flushes no buffers, so whatever is still held has to be written
  // out first. INFO is the lowest severity, so this covers the files of the higher ones too.
  google::FlushLogFiles(google::GLOG_INFO);
  std::fflush(stderr);
  _exit(1);
}

// Many tunnels need many descriptors: use every one the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  // An unprivileged process may raise its soft limit as far as the hard one. If either call fails,
  // the process goes on with the limit it had.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The counter is shared by the listeners' tasks, and the one that brings it to zero stops the
// runtime, which ends run(). With two nodes, one that cannot open its port takes the count from 2
// to 1 and the other keeps serving.
awaitable<void> runListener(Args node, const Dialer& dialer,
                            std::shared_ptr<std::atomic<int>> running) {
  error_code ec = co_await listenAndServe(std::move(node), dialer);
  VLOG(1) << ec.message();
  if (--*running == 0) runtime().stop();
}

int run(int argc, char** argv) {
  // Logging defaults that differ from the facility's own: errors alone reach standard error.
  FLAGS_stderrthreshold = google::GLOG_ERROR;
  // Set before parsing, so that options given on the command line override the defaults. With up
  // to 30 seconds of log lines held in memory, each way out has to flush.
  FLAGS_logbufsecs = 30;

  strSlice listenAddr;
  strSlice forwardAddr;
  bool pv = false;
  OptionSet options;
  addLoggingOptions(options);
  options.addStrings("L", &listenAddr, "listen address, can listen on multiple ports");
  options.addStrings("F", &forwardAddr, "forward address, can make a forward chain");
  options.addBool("V", &pv, "print version");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = options.parse(args);
  if (parsed.outcome != OptionSet::Outcome::parsed) {
    if (!parsed.message.empty()) std::cerr << parsed.message << "\n";
    std::cerr << "Usage of skeinlet:\n" << options.listing() << std::flush;
    return 2;
  }

  // Logging starts after parsing, so that log_dir and the other logging options are already in
  // force.
  google::InitGoogleLogging("skeinlet");
  google::InstallFailureFunction(&exitAfterFatal);

  const std::shared_ptr<const TlsCertificate> tlsCert = loadTlsCertificate();

  // Flushes on every return below. Being declared before the dialer and the runtime, it is
  // destroyed after them, so lines logged during their teardown are flushed too.
  struct FlushAtEnd {
    ~FlushAtEnd() { google::FlushLogFiles(google::GLOG_INFO); }
  } flushAtEnd;

  if (options.setCount() == 0) {
    std::cerr << options.listing() << std::flush;
    return 0;
  }
  if (pv) {
    std::cerr << fmt::format("skeinlet {} ({})\n", programVersion, toolchainVersion) << std::flush;
    return 0;
  }
  const std::vector<Args> listenArgs = parseArgs(listenAddr.values, tlsCert);
  std::vector<Args> forwardArgs = parseArgs(forwardAddr.values, tlsCert);
  // A fatal log does not return: it ends in exitAfterFatal with status 1, so listenArgs has a node
  // from here on.
  if (listenArgs.empty()) LOG(FATAL) << "no listen addr";
  // Every handler reaches the outside through the chain, or directly when there is none.
  const Dialer dialer(std::move(forwardArgs));

  raiseDescriptorLimit();
  // The kernel relay writes with splice, which has no MSG_NOSIGNAL: a peer that resets
  // mid-write must end that one relay with EPIPE, not the whole process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared after the dialer and so destroyed before it, since the listeners' tasks hold a
  // reference to the dialer.
  Runtime rt(std::thread::hardware_concurrency());
  // Has to precede the tasks, which find the runtime through runtime().
  setRuntime(&rt);
  auto running = std::make_shared<std::atomic<int>>(0);
  for (const Args& node : listenArgs) {
    // Counted before its task is spawned, so a listener's decrement cannot come ahead of its own
    // increment.
    ++*running;
    spawnTask(rt.main().get_executor(), runListener(node, dialer, running));
  }
  // Not counted in running, so this task does not keep the process up once the listeners have
  // ended.
  spawnTask(rt.main().get_executor(), returnFreedMemory());
  rt.run();
  return 0;
}

}  // namespace
}  // namespace skeinlet

int main(int argc, char** argv) {
  return skeinlet::run(argc, argv);
}
