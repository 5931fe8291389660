// skein_loadgen: the benchmark's load generator and origin server.
//
//   skein_loadgen origin --listen IP:PORT [--threads N]
//   skein_loadgen stream --target IP:PORT [--proxy URL] [--streams N] [--seconds S]
//                        [--threads N] [--proxy-pid PID]
//   skein_loadgen rate   --target IP:PORT [--proxy URL] [--concurrency N] [--seconds S]
//                        [--threads N] [--proxy-pid PID]
//   skein_loadgen idle   --target IP:PORT [--proxy URL] [--tunnels N] [--concurrency N]
//                        [--threads N] [--proxy-pid PID] [--hold S]
//   skein_loadgen udp-origin --listen IP:PORT [--threads N]
//   skein_loadgen udp    --target IP:PORT [--senders N] [--seconds S]
//
// URL is http://IP:PORT (HTTP CONNECT), socks5://IP:PORT or tcp://IP:PORT (a port forwarder
// to the target); without it the workload goes to the origin directly. Each workload prints one
// line of name=value figures.
#include "contexts.hpp"
#include "origin.hpp"
#include "udp.hpp"
#include "workloads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace loadgen {
namespace {

// Holds the command line as raw strings. Numbers are converted only when a reader asks for them,
// so a value such as abc throws from count() or seconds(), not from parse(). A name that the
// chosen mode does not read is stored and has no effect.
class Options {
 public:
  // --name value pairs after the mode word.
  static Options parse(int argc, char** argv) {
    Options options;
    // Index 0 is the program and index 1 the mode, so pairs start at 2. With origin --listen A
    // --threads 2, argc is 6 and names are read at 2 and 4.
    for (int i = 2; i < argc; i += 2) {
      std::string name = argv[i];
      // The bound check refuses a trailing name without a value before argv[i + 1] is used below.
      if (!name.starts_with("--") || i + 1 >= argc) {
        throw std::invalid_argument("expected --name value, got " + name);
      }
      // Dropping the two dashes lets lookups use bare names; a repeated option keeps its last
      // value.
      options.values_[name.substr(2)] = argv[i + 1];
    }
    return options;
  }

  std::string text(const std::string& name, const std::string& fallback = {}) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  std::size_t count(const std::string& name, std::size_t fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::stoul(it->second);
  }
  double seconds(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::stod(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

// Gathers the settings that the stream, rate and idle modes share; each caller passes its own
// default thread count. A missing --target fails in parseRoute and ends up as the exception below.
WorkloadOptions workloadOptions(const Options& options, std::size_t defaultThreads) {
  auto route = parseRoute(options.text("proxy"), options.text("target"));
  if (!route) throw std::invalid_argument("bad --target or --proxy: " + route.error().message());
  WorkloadOptions w;
  w.route = *route;
  w.threads = options.count("threads", defaultThreads);
  w.seconds = options.seconds("seconds", 5);
  // Zero stands for no pid given, and then w.proxyPid keeps its default.
  if (auto pid = options.count("proxy-pid", 0)) w.proxyPid = static_cast<pid_t>(pid);
  return w;
}

// Sets up the listener on the first context, starts the threads and then waits in the main thread.
// The contexts are declared before the acceptor and the signal set, so they are destroyed after
// the objects that refer to them.
int runOrigin(const Options& options) {
  auto listen = parseEndpoint(options.text("listen"));
  if (!listen) throw std::invalid_argument("bad --listen");
  Contexts contexts(options.count("threads", 4));
  auto& home = contexts.at(0);
  tcp::acceptor acceptor(home);
  acceptor.open(listen->protocol());
  // Has to come before bind, so that a restarted origin can take the port while old connections
  // still sit in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(*listen);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::signal_set signals(home, SIGINT, SIGTERM);
  // Runs on the first context's thread. Closing the acceptor aborts the pending accept, which ends
  // serveOrigin, and also lets the polling loop below finish.
  signals.async_wait([&](error_code, int) {
    error_code ignored;
    acceptor.close(ignored);
  });
  // This only queues the coroutine: it first runs after contexts.start(). Clients that connect
  // before that wait in the listen backlog.
  asio::co_spawn(home, serveOrigin(acceptor, contexts), asio::detached);
  std::printf("origin listening on %s:%u\n", listen->address().to_string().c_str(), listen->port());
  // Without the flush, a script reading through a pipe would not see the line while the process
  // keeps running.
  std::fflush(stdout);
  contexts.start();
  // Runs until a signal closes the acceptor; open sessions end with the process.
  while (acceptor.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  contexts.stop();
  return 0;
}

// The default thread count equals the number of streams. The exit code is 0 only when every
// requested stream was established and some bytes were counted; 3 of 4 streams gives 1.
int runStreamWorkload(const Options& options) {
  auto streams = options.count("streams", 1);
  auto figures = runStreams(workloadOptions(options, streams), streams);
  std::printf("established=%zu bytes=%llu seconds=%.3f", figures.established,
              static_cast<unsigned long long>(figures.bytes), figures.seconds);
  // Optional figures are left out when absent, so a reader of the line must find fields by name
  // and not by position.
  if (figures.proxyCpuSeconds) std::printf(" proxy_cpu_seconds=%.3f", *figures.proxyCpuSeconds);
  std::printf("\n");
  return figures.established == streams && figures.bytes > 0 ? 0 : 1;
}

// One completed exchange is enough for exit code 0; failures show in the figures only.
int runRateWorkload(const Options& options) {
  auto figures = runRate(workloadOptions(options, 4), options.count("concurrency", 32));
  std::printf("completed=%llu failed=%llu seconds=%.3f",
              static_cast<unsigned long long>(figures.completed),
              static_cast<unsigned long long>(figures.failed), figures.seconds);
  if (figures.medianSeconds) std::printf(" median_seconds=%.6f", *figures.medianSeconds);
  if (figures.proxyCpuSeconds) std::printf(" proxy_cpu_seconds=%.3f", *figures.proxyCpuSeconds);
  // Commas without spaces keep the list a single value: 0.9 and 0.25 print as 0.90,0.25.
  if (!figures.proxyThreadShares.empty()) {
    std::printf(" proxy_thread_busy=");
    const char* separator = "";
    for (double share : figures.proxyThreadShares) {
      std::printf("%s%.2f", separator, share);
      separator = ",";
    }
  }
  std::printf("\n");
  return figures.completed > 0 ? 0 : 1;
}

// Stricter than the rate mode: a single tunnel short of the requested number makes the exit code
// 1.
int runIdleWorkload(const Options& options) {
  auto tunnels = options.count("tunnels", 2000);
  auto figures = runIdle(workloadOptions(options, 2), tunnels, options.count("concurrency", 50),
                         options.seconds("hold", 0));
  std::printf("opened=%zu failed=%zu", figures.opened, figures.failed);
  if (figures.proxyResidentGrowth) {
    std::printf(" proxy_rss_growth=%lld", static_cast<long long>(*figures.proxyResidentGrowth));
  }
  if (figures.proxyProportionalGrowth) {
    std::printf(" proxy_pss_growth=%lld", static_cast<long long>(*figures.proxyProportionalGrowth));
  }
  std::printf("\n");
  return figures.opened == tunnels ? 0 : 1;
}

// Reuses the TCP endpoint parser, so UDP addresses take the same ip:port form and port 0 is
// refused here too.
udp::endpoint udpEndpoint(const std::string& text) {
  auto ep = parseEndpoint(text);
  if (!ep) throw std::invalid_argument("bad address " + text);
  return udp::endpoint(ep->address(), ep->port());
}

int runUdpWorkload(const Options& options) {
  auto figures = runUdpExchanges(udpEndpoint(options.text("target")), options.count("senders", 1),
                                 options.seconds("seconds", 5));
  std::printf("completed=%llu lost=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(figures.completed),
              static_cast<unsigned long long>(figures.lost), figures.seconds);
  return figures.completed > 0 ? 0 : 1;
}

}  // namespace
}  // namespace loadgen

// Picks the mode and passes on its exit code. Code 2 is kept for a missing or unknown mode and for
// a std::exception that reaches this function, which tells a bad invocation from a workload that
// ran and returned 1.
int main(int argc, char** argv) {
  using namespace loadgen;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s origin|stream|rate|idle|udp-origin|udp --name value ...\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  try {
    // Options are parsed before the mode is looked at, so a malformed pair is reported even when
    // the mode is unknown as well.
    auto options = Options::parse(argc, argv);
    if (mode == "origin") return runOrigin(options);
    if (mode == "stream") return runStreamWorkload(options);
    if (mode == "rate") return runRateWorkload(options);
    if (mode == "idle") return runIdleWorkload(options);
    if (mode == "udp-origin") {
      return runUdpEchoOrigin(udpEndpoint(options.text("listen")), options.count("threads", 4));
    }
    if (mode == "udp") return runUdpWorkload(options);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  }
  return 2;
}
