// Real skeinlet processes started, found and stopped by the client, with microsocks as the
// upstream SOCKS5 proxy and as a foreign program listening on a port.
#include "desktop_settings.hpp"
#include "local/errors.hpp"
#include "local/forwarders.hpp"
#include "local/proxy_switch.hpp"
#include "platform/internet_settings.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace ambrell {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::SettingValue;
using tcp = asio::ip::tcp;

// The longest that one waitUntil call polls. A process that never listens or never ends thus fails
// its test after this time and does not hang the run.
constexpr auto waitLimit = 5s;

// A port of the ephemeral range that was free a moment ago.
std::string unusedLoopbackPort() {
  // Port 0 lets the kernel choose a free port. The acceptor closes on return, so the process that
  // a test starts next can bind the number.
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return std::to_string(acceptor.local_endpoint().port());
}

// Makes a real connection and drops it on return, so the listener sees a short visit without data.
// The port must be decimal text, since std::stoi throws on anything else.
bool accepts(const asio::ip::address& host, const std::string& port) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(host, static_cast<std::uint16_t>(std::stoi(port))), ec);
  return !ec;
}

// Tests the condition before the deadline, so it runs at least once and a condition that already
// holds costs no sleep. The steady clock keeps the limit independent of changes to the system
// time.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A started process needs a moment to bind its port. Tests wait here before they connect to it or
// ask who owns the port.
bool waitForListener(const std::string& port,
                     const asio::ip::address& host = asio::ip::address_v4::loopback()) {
  return waitUntil([&] { return accepts(host, port); });
}

// A process that has ended but has not been reaped keeps its /proc entry and still counts as
// existing. The stop test uses this to notice a zombie.
bool processExists(std::uint32_t id) {
  return fs::exists("/proc/" + std::to_string(id));
}

// The kernel ends each argument in cmdline with a NUL byte, so splitting there keeps blanks inside
// an argument intact. If the process is gone, the file cannot be opened and the result is empty.
std::vector<std::string> commandLineOf(std::uint32_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The list has one entry per listening socket, not per process: a process that listens on both
// IPv4 and IPv6 appears twice. A failed lookup marks the test as failed and gives an empty list,
// so the caller can go on.
std::vector<std::uint32_t> ownersOf(const std::string& port) {
  auto owners = platform::listeningPortOwners(port);
  EXPECT_TRUE(owners);
  return owners ? *owners : std::vector<std::uint32_t>{};
}

// Gives each test default proxy settings, an install folder with its own copy of skeinlet, and a
// list of process ids to kill at the end. A process that gets into neither startProcess nor
// listenerOf is not on that list and must be added by hand.
class ForwarderProcessTest : public ::testing::Test {
 protected:
  // The settings folder belongs to the whole test process, so values left by an earlier test have
  // to be reset here. The client is then pointed at the install folder, where it looks for
  // skeinlet.
  void SetUp() override {
    testing::resetDesktopProxy();
    // copy_file does not create parent folders, so they must exist first.
    fs::create_directories(installFolder_);
    fs::copy_file(SKEINLET_BINARY, installFolder_ / "skeinlet");
    platform::overrideOwnFolder(installFolder_);
  }

  // The folder override and the begun exit are state of the whole process. Left in place, they
  // would make the next test look for skeinlet in this test's folder or have its starts refused.
  void TearDown() override {
    platform::overrideOwnFolder({});
    cancel_exit_for_testing();
    for (const std::uint32_t id : started_) {
      // Tests often end their processes themselves, so ids that no longer exist are skipped.
      if (processExists(id)) kill(static_cast<pid_t>(id), SIGKILL);
    }
  }

  // The single process listening on the port, remembered for the clean-up.
  std::uint32_t listenerOf(const std::string& port) {
    // Tests that start a forwarder through the client functions get no process id from them, so
    // the owner of the port stands in for it. With no owner the test is marked as failed and 0 is
    // returned; with several, only the first is remembered.
    const auto owners = ownersOf(port);
    EXPECT_EQ(owners.size(), 1u) << "port " << port;
    if (owners.empty()) return 0;
    started_.push_back(owners.front());
    return owners.front();
  }

  // Starts a program directly through the platform layer, without the client's forwarder
  // functions. A failure gives 0 and does not stop the test, so callers that need the process must
  // check further.
  std::uint32_t startProcess(const fs::path& program, const std::vector<std::string>& args) {
    auto id = platform::startDetachedProcess(program, args);
    EXPECT_TRUE(id) << program;
    if (!id) return 0;
    started_.push_back(*id);
    return *id;
  }

  // Returns only after the port accepts connections or the wait has failed, so callers can use the
  // port at once.
  std::string startMicrosocks() {
    const std::string port = unusedLoopbackPort();
    startProcess("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", port});
    EXPECT_TRUE(waitForListener(port)) << "microsocks did not listen on " << port;
    return port;
  }

  // Two layers are unpacked: a failed read marks the test as failed, while a setting that is
  // absent is a valid answer and comes back as nullopt.
  std::optional<SettingValue> setting(std::string_view name) {
    auto value = platform::readInternetSetting(name);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  // Must stay declared before installFolder_, whose initializer uses its path.
  testing::TempFolder folder_;
  // The blanks are deliberate: a start that split its command at blanks would not find the program
  // in this path.
  const fs::path installFolder_ = folder_.path() / "Program Files" / "Ambrell Client";
  std::vector<std::uint32_t> started_;
};

TEST_F(ForwarderProcessTest, DirectForwarderStartsFromAFolderWithBlanks) {
  const std::string port = unusedLoopbackPort();
  start_direct_forwarder(port);
  ASSERT_TRUE(waitForListener(port));
  const std::uint32_t id = listenerOf(port);
  // Comparing the whole argument list shows both that the path stayed one argument and that
  // nothing was added, such as an upstream.
  EXPECT_EQ(commandLineOf(id), (std::vector<std::string>{(installFolder_ / "skeinlet").string(),
                                                         "-L", "127.0.0.1:" + port}));
  // The first argument is whatever the starter passed, while the exe link names the program that
  // the kernel really runs.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(id) + "/exe"), installFolder_ / "skeinlet");
  EXPECT_EQ(testing::readDesktopProxy(testing::untouched), testing::untouched)
      << "the direct start touched the system proxy";
}

TEST_F(ForwarderProcessTest, ChainedForwarderNamesTheUpstreamAndSwitchesTheProxyOn) {
  const std::string socksPort = startMicrosocks();
  const std::string localPort = unusedLoopbackPort();
  const auto result = start_upstream_forwarder("", "", "127.0.0.1", socksPort, localPort);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "success");
  ASSERT_TRUE(waitForListener(localPort));
  const std::uint32_t id = listenerOf(localPort);
  EXPECT_EQ(commandLineOf(id), (std::vector<std::string>{(installFolder_ / "skeinlet").string(),
                                                         "-L", "127.0.0.1:" + localPort, "-F",
                                                         "socks://:@127.0.0.1:" + socksPort}));
  // The result is checked twice, through the client's own reader and then through the gsettings
  // command, so an error shared by the client's writer and reader would still show.
  EXPECT_EQ(setting("ProxyServer"), SettingValue("127.0.0.1:" + localPort));
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(1u));
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOnTo(localPort)),
            testing::switchedOnTo(localPort));
}

TEST_F(ForwarderProcessTest, ChainedForwarderRelaysThroughTheUpstream) {
  asio::io_context context;
  tcp::acceptor target(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Serves one connection, reading exactly four bytes, the length of "ping", and sending them
  // back. Being declared after target and context, the thread is joined before either of them is
  // destroyed.
  std::jthread echo([&] {
    tcp::socket peer(context);
    boost::system::error_code ec;
    target.accept(peer, ec);
    char data[4];
    if (!ec) asio::read(peer, asio::buffer(data), ec);
    if (!ec) asio::write(peer, asio::buffer(data), ec);
  });
  const std::string socksPort = startMicrosocks();
  const std::string localPort = unusedLoopbackPort();
  ASSERT_TRUE(start_upstream_forwarder("", "", "127.0.0.1", socksPort, localPort));
  ASSERT_TRUE(waitForListener(localPort));
  // Called only to remember the process for TearDown.
  listenerOf(localPort);

  tcp::socket client(context);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                               static_cast<std::uint16_t>(std::stoi(localPort))));
  const std::string targetText = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
  // The client speaks HTTP to the local port although the upstream speaks SOCKS5, so a reply
  // proves that skeinlet translates between the two. The temporary string lives until the blocking
  // write has finished.
  asio::write(client, asio::buffer("CONNECT " + targetText + " HTTP/1.1\r\nHost: " + targetText +
                                   "\r\n\r\n"));
  asio::streambuf head;
  // read_until may take in bytes beyond the blank line. None can be lost here, because the target
  // sends nothing before it has received "ping".
  asio::read_until(client, head, "\r\n\r\n");
  std::string status(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
  // The explicit length leaves out the literal's closing NUL, which would otherwise be sent as a
  // fifth byte.
  asio::write(client, asio::buffer("ping", 4));
  char reply[4];
  asio::read(client, asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 4), "ping");
}

TEST_F(ForwarderProcessTest, MissingForwarderIsReportedAndTheProxySwitchedOffAgain) {
  platform::overrideOwnFolder(folder_.path());  // no skeinlet there
  const std::string localPort = unusedLoopbackPort();
  ::testing::internal::CaptureStderr();
  start_direct_forwarder(localPort);
  const auto result = start_upstream_forwarder("", "", "127.0.0.1", "1080", localPort);
  // One message for each of the two starts: the direct one reports its failure only here, the
  // chained one also through its result.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to start the child process: No such file or directory\n"
            "Failed to start the child process: No such file or directory\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(setting("ProxyServer"), std::nullopt);
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
  // Compared with switchedOff and not with untouched, because switching off does not restore the
  // bypass list that a switch-on has written.
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);
}

struct AddressCase {
  const char* ip;
  const char* port;
  bool valid;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const AddressCase&, std::ostream* os) {
  *os << "case";
}

class UpstreamAddressTest : public ForwarderProcessTest,
                            public ::testing::WithParamInterface<AddressCase> {};

TEST_P(UpstreamAddressTest, OnlyHostNamesAndIpv4WithAPortPass) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(is_valid_upstream_address(c.ip, c.port), c.valid) << c.ip << " " << c.port;
  // A valid address ends here without a start. The rest shows that a refused one is stopped before
  // anything happens.
  if (c.valid) return;
  ::testing::internal::CaptureStderr();
  const auto result = start_upstream_forwarder("", "", c.ip, c.port, unusedLoopbackPort());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), client_errc::address_refused);
  // untouched includes the bypass list, so even a switch-on that was undone again would be
  // noticed.
  EXPECT_EQ(testing::readDesktopProxy(testing::untouched), testing::untouched)
      << "a refused address touched the system proxy";
}

// The port cases mark the limits: 1 and 65535 pass, 0 and 70000 do not. Leading zeros are accepted
// up to five digits, so "08080" passes while "000080" is refused although its value is in range.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UpstreamAddressTest,
    ::testing::Values(
        AddressCase{"1.2.3.4", "1080", true}, AddressCase{"proxy-7.example.com", "65535", true},
        AddressCase{"h", "1", true}, AddressCase{"h", "08080", true},
        AddressCase{"", "1080", false}, AddressCase{"::1", "1080", false},
        AddressCase{"1.2.3.4:1080", "1080", false}, AddressCase{"user@1.2.3.4", "1080", false},
        AddressCase{"1.2.3.4/x", "1080", false}, AddressCase{"a b", "1080", false},
        AddressCase{"1.2.3.4", "", false}, AddressCase{"1.2.3.4", "0", false},
        AddressCase{"1.2.3.4", "70000", false}, AddressCase{"1.2.3.4", "80a", false},
        AddressCase{"1.2.3.4", "000080", false}, AddressCase{"1.2.3.4", "+80", false}),
    [](const auto& info) {
      // gtest allows only letters, digits and underscores in these names, so the first case
      // becomes 0_1_2_3_4_1080. The index keeps names apart that become equal once their signs are
      // replaced.
      std::string name = std::to_string(info.index) + "_" + info.param.ip + "_" + info.param.port;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(ForwarderProcessTest, StopEndsTheForwarderAndSwitchesTheProxyOffFirst) {
  const std::string port = unusedLoopbackPort();
  const std::string otherPort = unusedLoopbackPort();
  start_direct_forwarder(port);
  // The second forwarder runs the same program, so the test can tell stopping by port from
  // stopping every skeinlet.
  start_direct_forwarder(otherPort);
  ASSERT_TRUE(waitForListener(port));
  ASSERT_TRUE(waitForListener(otherPort));
  const std::uint32_t id = listenerOf(port);
  listenerOf(otherPort);
  // A direct start leaves the system proxy alone, so it is switched on here to give the stop
  // something to switch off.
  apply_local_proxy("127.0.0.1", port);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  stop_forwarder(port);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Process with PID " + std::to_string(id) + " is terminated successfully.\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Checked without waiting: the port must already be closed when stop_forwarder returns.
  EXPECT_FALSE(accepts(asio::ip::address_v4::loopback(), port));
  EXPECT_TRUE(waitUntil([&] { return !processExists(id); })) << "left behind as a zombie";
  EXPECT_TRUE(accepts(asio::ip::address_v4::loopback(), otherPort)) << "stopped another port";
  EXPECT_EQ(setting("ProxyServer"), std::nullopt);
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);
}

TEST_F(ForwarderProcessTest, StopEndsAForwarderListeningOnIpv4AndIpv6) {
  const std::string port = unusedLoopbackPort();
  const auto ipv6 = asio::ip::address_v6::loopback();
  {
    // Binding to the IPv6 loopback is tried first, since a system without it would fail the test
    // for a reason that has nothing to do with the client.
    asio::io_context context;
    boost::system::error_code ec;
    tcp::acceptor probe(context);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(ipv6, 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Started directly because the client's own start passes a single -L, while this case needs one
  // process with two listening sockets.
  const std::uint32_t id =
      startProcess(installFolder_ / "skeinlet", {"-L", "127.0.0.1:" + port, "-L", "[::1]:" + port});
  ASSERT_TRUE(waitForListener(port));
  ASSERT_TRUE(waitForListener(port, ipv6));
  ASSERT_EQ(ownersOf(port), (std::vector<std::uint32_t>{id, id}));

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  stop_forwarder(port);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Process with PID " + std::to_string(id) + " is terminated successfully.\n");
  // The port's owners are {id, id}. The first entry ends the process and the second finds it gone,
  // which gives one success and one failure message for the same id.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to terminate process with PID " + std::to_string(id) + "\n");
  EXPECT_FALSE(accepts(asio::ip::address_v4::loopback(), port));
  EXPECT_FALSE(accepts(ipv6, port));
}

TEST_F(ForwarderProcessTest, StopLeavesAForeignListenerRunning) {
  const std::string port = startMicrosocks();
  // startMicrosocks has already remembered this process, so ownersOf is enough here.
  const std::uint32_t id = ownersOf(port).at(0);
  apply_local_proxy("127.0.0.1", port);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  stop_forwarder(port);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Process with PID " + std::to_string(id) + " is not skeinlet; left running\n");
  EXPECT_TRUE(processExists(id));
  EXPECT_TRUE(accepts(asio::ip::address_v4::loopback(), port));
  // The proxy is switched off even though the program on its port is left running.
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
}

TEST_F(ForwarderProcessTest, StopWithNothingListeningOnlySwitchesTheProxyOff) {
  // This port differs from those stopped below, which shows that the switch-off does not depend on
  // the proxy naming the stopped port.
  apply_local_proxy("127.0.0.1", "49999");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  stop_forwarder(unusedLoopbackPort());
  // Text that is no port number is passed over as quietly as a port without a listener.
  stop_forwarder("not a port");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(setting("ProxyServer"), std::nullopt);
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
}

TEST_F(ForwarderProcessTest, NoForwarderStartsOnceTheExitHasBegun) {
  const std::string port = unusedLoopbackPort();
  // From here on starts are refused until TearDown calls cancel_exit_for_testing.
  begin_exit();
  start_direct_forwarder(port);
  const auto result = start_upstream_forwarder("", "", "127.0.0.1", "1080", port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), client_errc::exiting);
  // The refusal has to come before the proxy is switched on, or the desktop would be left pointing
  // at a port without a forwarder.
  EXPECT_EQ(testing::readDesktopProxy(testing::untouched), testing::untouched);
  EXPECT_TRUE(ownersOf(port).empty());
}

// A forwarder must not outlive the client that started it, whichever of the client's threads
// started it and however the client ends.
TEST_F(ForwarderProcessTest, AStartedProcessEndsWithItsStarterOnly) {
  // Started from a thread that ends at once: the process runs on.
  std::uint32_t fromThread = 0;
  pid_t thread = 0;
  // Linux ties a parent-death signal to the thread that created the child, not to its whole
  // process. A start from a short-lived thread is therefore the case in which the child could be
  // killed too early.
  std::thread([&] {
    thread = gettid();
    fromThread = startProcess("/bin/sleep", {"600"});
  }).join();
  ASSERT_NE(fromThread, 0u);
  // Once the kernel is done with the thread, a signal tied to it would have been sent.
  ASSERT_TRUE(waitUntil([&] { return !fs::exists("/proc/self/task/" + std::to_string(thread)); }));
  EXPECT_EQ(platform::processImage(fromThread).state, platform::ProcessImage::State::running);

  // Started by a process that is then killed: the process ends with it.
  int report[2];
  // After the fork the two processes no longer share memory, so the id of the started process has
  // to come back through a pipe.
  ASSERT_EQ(pipe(report), 0);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const auto child = platform::startDetachedProcess("/bin/sleep", {"600"});
    const std::uint32_t id = child ? *child : 0;
    (void)!write(report[1], &id, sizeof id);
    // The forked copy must never return into gtest, where it would run the remaining tests a
    // second time. It waits here until it is killed.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below sees end of file if the starter dies early,
  // instead of blocking for good.
  close(report[1]);
  std::uint32_t orphan = 0;
  ASSERT_EQ(read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  close(report[0]);
  ASSERT_NE(orphan, 0u);
  // Remembered by hand, because an entry made in the forked process would change only its own copy
  // of the list.
  started_.push_back(orphan);
  EXPECT_EQ(platform::processImage(orphan).state, platform::ProcessImage::State::running);
  kill(starter, SIGKILL);
  // Reaps the starter, which is a child of this process. The process it started is not, so its end
  // can only be polled for.
  waitpid(starter, nullptr, 0);
  EXPECT_TRUE(waitUntil(
      [&] { return platform::processImage(orphan).state == platform::ProcessImage::State::gone; }));
  // And still, long after its thread ended, the one started from a thread runs.
  EXPECT_EQ(platform::processImage(fromThread).state, platform::ProcessImage::State::running);
}

// The proxy settings found at a client's start, and whether they must be recognised as left over
// and switched off.
struct LeftOverCase {
  const char* name;
  const char* mode;
  const char* host;
  bool listening;  // something listens on the named port
  bool switchedOff;
};

[[maybe_unused]] void PrintTo(const LeftOverCase& c, std::ostream* os) {
  *os << c.name;
}

class LeftOverProxyTest : public ForwarderProcessTest,
                          public ::testing::WithParamInterface<LeftOverCase> {};

// Only a manual proxy on this machine's loopback whose listener is gone can have been left by
// a client that ended without its exit; every other setting is the user's.
TEST_P(LeftOverProxyTest, IsSwitchedOffOnlyWhenNothingListensOnItsLoopbackPort) {
  const LeftOverCase& c = GetParam();
  const std::string port = c.listening ? startMicrosocks() : unusedLoopbackPort();
  apply_local_proxy(c.host, port);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  // apply_local_proxy has already written the host and port, so only the mode is replaced. This
  // gives the "auto" and "none" cases a loopback server that must still be ignored.
  g_settings_set_string(proxy, "mode", c.mode);
  g_object_unref(proxy);
  // GSettings may write with a delay, and the gsettings command reads from another process, so the
  // change has to be flushed first.
  g_settings_sync();

  EXPECT_EQ(switch_off_left_over_proxy(), c.switchedOff);
  if (c.switchedOff) {
    EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);
  } else {
    // readDesktopProxy uses only the names in its argument, so the values can stay empty.
    EXPECT_EQ(testing::readDesktopProxy({{"mode", ""}, {"http.host", ""}}),
              (testing::DesktopValues{{"mode", "'" + std::string(c.mode) + "'"},
                                      {"http.host", "'" + std::string(c.host) + "'"}}));
  }
}

// Each case after the first changes one condition of it: the listener, the host or the mode. Any
// single difference is enough to leave the settings alone.
INSTANTIATE_TEST_SUITE_P(
    Settings, LeftOverProxyTest,
    ::testing::Values(LeftOverCase{"forwarder_gone", "manual", "127.0.0.1", false, true},
                      LeftOverCase{"something_listens", "manual", "127.0.0.1", true, false},
                      LeftOverCase{"other_host", "manual", "10.0.0.1", false, false},
                      LeftOverCase{"automatic", "auto", "127.0.0.1", false, false},
                      LeftOverCase{"off", "none", "127.0.0.1", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwarderProcessTest, NothingToSwitchOffWithoutAServer) {
  // SetUp has reset everything, so the mode is 'none' and the host is empty. The call must report
  // that it did nothing and also write nothing, the bypass list included.
  EXPECT_FALSE(switch_off_left_over_proxy());
  EXPECT_EQ(testing::readDesktopProxy(testing::untouched), testing::untouched);
}

}  // namespace
}  // namespace ambrell
