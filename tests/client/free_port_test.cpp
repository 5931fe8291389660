/*
 * Checks the upward search for a free loopback port and the port values built on it. The search
 * tests either hold real ports with their own listeners, or pass a probe function that records the
 * ports asked for and answers with a chosen error. The value tests read the process-wide ports,
 * which stay fixed once found, so they compare readings with each other and with a lower bound
 * instead of an exact number.
 */
#include "local/errors.hpp"
#include "local/ports.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace ambrell {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A listener on 127.0.0.1 held for the length of a test; no address reuse, like the search.
class HeldPort {
 public:
  // Each step runs only while `ec` is clear, so the first failure decides. On failure null is
  // returned and the half-made listener is destroyed, which closes its socket. The constructor is
  // private, hence the plain `new` instead of make_unique.
  static std::unique_ptr<HeldPort> listen(std::uint16_t port) {
    auto held = std::unique_ptr<HeldPort>(new HeldPort);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec;
    held->acceptor_.open(endpoint.protocol(), ec);
    if (!ec) held->acceptor_.bind(endpoint, ec);
    if (!ec) held->acceptor_.listen(128, ec);
    if (ec) return nullptr;
    return held;
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  HeldPort() = default;
  // Must stay declared before `acceptor_`, which is built from it and has to be destroyed first.
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
};

// Three consecutive ports, the first two held and the third free, well below the ephemeral
// range so that parallel tests rarely meet them.
struct BusyRun {
  std::vector<std::unique_ptr<HeldPort>> held;
  std::uint16_t firstFree = 0;
};

// Tries 21000, 21007, 21014 and so on up to 28994. For base 21000 it holds 21000 and 21001 and
// wants 21002 free. A failed attempt drops its listeners when `run` goes out of scope. With no
// fitting run it returns `firstFree` 0, which callers must check.
BusyRun busyRunOfTwo() {
  for (std::uint16_t base = 21000; base < 29000; base += 7) {
    BusyRun run;
    run.held.push_back(HeldPort::listen(base));
    run.held.push_back(HeldPort::listen(base + 1));
    if (!run.held[0] || !run.held[1]) continue;
    if (!HeldPort::listen(base + 2)) continue;  // probed and released at once
    run.firstFree = base + 2;
    return run;
  }
  return {};
}

TEST(FindFreePortTest, PassesOverPortsInUse) {
  BusyRun run = busyRunOfTwo();
  ASSERT_NE(run.firstFree, 0);
  // Starts at the first held port, so the search has to step over two busy ones.
  const auto found = find_free_port(run.firstFree - 2);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::to_string(run.firstFree));
}

TEST(FindFreePortTest, ReturnsTheHighestPortAndFailsAboveIt) {
  auto held = HeldPort::listen(65535);
  if (!held) GTEST_SKIP() << "port 65535 is used by another program";
  const auto busy = find_free_port(65535);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), client_errc::no_free_port);
  EXPECT_EQ(busy.error().message(), "No free port found");

  // Releases the port, so that the same call now succeeds.
  held.reset();
  const auto free = find_free_port(65535);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(*free, "65535");
}

TEST(FindFreePortTest, PortIsNotHeldAfterwards) {
  const auto found = find_free_port(23456);
  ASSERT_TRUE(found);
  // Binding without address reuse fails while another socket still listens on the port, so a
  // non-null listener shows that the search closed its own.
  EXPECT_NE(HeldPort::listen(static_cast<std::uint16_t>(std::stoi(*found))), nullptr);
}

TEST(FindFreePortTest, AnotherErrorEndsTheSearchAtThatPort) {
  std::vector<std::uint16_t> probed;
  const auto found = find_free_port(1000, [&](std::uint16_t port) {
    probed.push_back(port);
    // Port in use is the one error that moves the search on: 1000 is passed over, then 1001 ends
    // it with its own error.
    if (port == 1000) return make_error_code(boost::system::errc::address_in_use);
    return make_error_code(boost::system::errc::permission_denied);
  });
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), boost::system::errc::permission_denied);
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{1000, 1001}));
}

TEST(FindFreePortTest, EveryPortInUseUpToTheTopProbesEachOnce) {
  std::vector<std::uint16_t> probed;
  const auto found = find_free_port(65530, [&](std::uint16_t port) {
    probed.push_back(port);
    return make_error_code(boost::system::errc::address_in_use);
  });
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "No free port found");
  // The search stops after 65535 and does not wrap round to 0, as a 16-bit counter would.
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
}

TEST(PortValuesTest, ProxyUrlNamesTheApiPort) {
  ASSERT_TRUE(API_PORT());
  ASSERT_TRUE(API_PROXY_URL());
  EXPECT_EQ(*API_PROXY_URL(), "http://127.0.0.1:" + *API_PORT());
  EXPECT_EQ(API_PORT()->size(), 5u);
  EXPECT_GE(std::stoi(*API_PORT()), 39999);
}

TEST(PortValuesTest, LinkPortIsFoundOnceForEveryThread) {
  // One slot per thread, sized beforehand, so the threads write without a lock and no slot moves.
  std::vector<std::string> seen(8);
  {
    // The jthreads join when this block ends, so `seen` is complete before it is read.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&slot] { slot = LINK_PORT() ? *LINK_PORT() : "error"; });
    }
  }
  for (const auto& port : seen) EXPECT_EQ(port, seen.front());
  // Needed besides the loop above, which would also pass if each thread had stored "error".
  ASSERT_TRUE(LINK_PORT());
  EXPECT_GE(std::stoi(*LINK_PORT()), 49999);
  // Taking the port now does not move the value: it is never searched again.
  auto held = HeldPort::listen(static_cast<std::uint16_t>(std::stoi(*LINK_PORT())));
  EXPECT_EQ(*LINK_PORT(), seen.front());
}

}  // namespace
}  // namespace ambrell
