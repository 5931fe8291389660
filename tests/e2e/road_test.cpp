// A user's whole road with every real part running on loopback: the built ambrell with its
// pages under Xvfb and skeinlet beside it, a stand-in for the service, SOCKS5 upstreams that the
// service hands out, and an origin that notes who reached it. The window is driven with clicks
// and keystrokes; each step's screenshot is kept under artifacts/e2e/.
#include "real_client.hpp"

#include "platform/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace ambrelltest {
namespace {

using skeintest::ChildProcess;

// An origin on its own loopback address that answers every request and writes down the
// address each connection came from.
class RecordingOrigin {
 public:
  RecordingOrigin()
      : origin_([this](skeintest::Socket& socket) { serve(socket); }, std::string(host)) {}

  static constexpr const char* host = "127.0.0.2";
  static constexpr const char* reply = "reached the origin";
  std::string url(const std::string& path) const {
    return "http://" + std::string(host) + ":" + std::to_string(origin_.port()) + path;
  }
  std::vector<std::string> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  void serve(skeintest::Socket& socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
    if (socket.recvHead().empty()) return;
    {
      std::lock_guard lock(mutex_);
      peers_.emplace_back(text);
    }
    socket.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(reply)) +
                   "\r\nConnection: close\r\n\r\n" + reply);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> peers_;
  skeintest::Origin origin_;
};

// A SOCKS5 server whose outgoing connections leave from `outgoing`, so that the origin can
// tell which upstream carried a request.
struct Upstream {
  explicit Upstream(const std::string& outgoing)
      : port(skeintest::freePort()),
        process("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port), "-b", outgoing}) {}
  int port;
  ChildProcess process;
};

class RoadTest : public RealClientTest {
 protected:
  // The proxy that a program following the desktop's proxy settings picks for the origin, read
  // as such a program reads them: none unless the mode is "manual" and the child of the
  // request's scheme (https for a tunnel) names a host; the origin is on none of ignore-hosts.
  std::optional<std::string> desktopProxyForTheOrigin(bool tunnel) const {
    if (desktopSetting("", "mode") != "'manual'") return std::nullopt;
    if (desktopSetting("", "ignore-hosts").find(RecordingOrigin::host) != std::string::npos) {
      return std::nullopt;
    }
    const std::string child = tunnel ? "https" : "http";
    const std::string host = desktopSetting(child, "host");
    if (host.size() < 3 || host.front() != '\'' || host.back() != '\'') return std::nullopt;
    return host.substr(1, host.size() - 2) + ":" + desktopSetting(child, "port");
  }

  // What a program that follows the desktop's proxy settings gets for `url` on the origin: curl
  // through the proxy that the settings name, as an absolute-URL request or, with `tunnel`,
  // through CONNECT.
  skeintest::RunResult fetchAsAProgramFollowingTheSettings(const std::string& url, bool tunnel) {
    const auto proxy = desktopProxyForTheOrigin(tunnel);
    if (!proxy) return {-1, "the settings name no proxy for the origin"};
    std::vector<std::string> args = {"-sS", "--max-time", "10", "-x", "http://" + *proxy, url};
    if (tunnel) args.insert(args.begin(), "-p");
    return skeintest::runToEnd("curl", args, 15s);
  }

  // Both kinds of request reach the origin through the upstream that leaves from `upstream`.
  void expectTrafficThrough(const RecordingOrigin& origin, const std::string& upstream) {
    for (const bool tunnel : {false, true}) {
      SCOPED_TRACE(tunnel ? "CONNECT" : "absolute URL");
      const auto before = origin.peers().size();
      const auto fetched = fetchAsAProgramFollowingTheSettings(origin.url("/road"), tunnel);
      EXPECT_EQ(fetched.status, 0) << fetched.output;
      EXPECT_EQ(fetched.output, RecordingOrigin::reply);
      const auto peers = origin.peers();
      ASSERT_EQ(peers.size(), before + 1);
      EXPECT_EQ(peers.back(), upstream);
    }
  }
};

TEST_F(RoadTest, SignInConnectSwitchByItselfDisconnectAndExit) {
  for (const char* tool : {"microsocks", "curl"}) {
    SKEIN_REQUIRE_PEER(skeintest::haveProgram(tool), tool << " is not installed");
  }
  RecordingOrigin origin;
  Upstream first("127.0.0.3"), second("127.0.0.4");
  ASSERT_TRUE(skeintest::waitListening(first.port)) << first.process.output();
  ASSERT_TRUE(skeintest::waitListening(second.port)) << second.process.output();
  // The page switches 20 s before an address ends, so the first address, which ends 60 s
  // after it is handed out, leaves step 2 about 40 s: far more than it takes on a loaded
  // machine. The next one lasts, so that nothing switches while the test looks.
  // The service's thread may still ask after this body has ended: it holds its own values.
  const auto firstAddressEnds = std::make_shared<std::atomic<std::time_t>>(0);
  script_.extraction = [firstAddressEnds, firstPort = first.port, secondPort = second.port](int n) {
    if (n == 0) {
      *firstAddressEnds = std::time(nullptr) + 60;
      return addressReply(firstPort, 60s);
    }
    return addressReply(secondPort, 3600s);
  };
  install();
  ASSERT_TRUE(startClient()) << app_->output();
  keepScreenshot("e2e/01-sign-in.png");

  // 1. Sign in; the main page shows the package list.
  signIn("alice", "secret", "e2e/02-sign-in-filled.png");
  ASSERT_TRUE(waitForView(View::mainDisconnected, "", 30s)) << app_->output();
  const auto signIns = requestsTo("/v1/sign/login");
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_NE(signIns[0].body.find("username=alice"), std::string::npos);
  EXPECT_NE(signIns[0].body.find("password=secret"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/member/dongtai/list").empty(); }, 10s));
  EXPECT_TRUE(waitForShot(showsPackages, "e2e/03-main-page.png", 10s));
  const auto lists = requestsTo("/member/dongtai/list");
  EXPECT_EQ(lists[0].values("Authorization").at(0).rfind("tok-e2e.", 0), 0u);
  const auto isView = [](View view) {
    return [view](const Picture& shot) { return viewOf(shot) == view; };
  };
  ASSERT_TRUE(clickTab(Tab::packages, isView(View::mainDisconnected)));
  EXPECT_TRUE(waitForView(View::packages, "e2e/04-package-list.png", 10s));
  ASSERT_TRUE(clickTab(Tab::whitelist, isView(View::packages)));
  EXPECT_TRUE(waitFor([&] { return !requestsTo("/member/dongtai/whitelist").empty(); }, 10s));
  const auto showsWhitelist = [](const Picture& shot) { return whitelistLines(shot) == 2; };
  EXPECT_TRUE(waitForShot(showsWhitelist, "e2e/05-whitelist.png", 10s));
  ASSERT_TRUE(clickTab(Tab::settings, showsWhitelist));
  ASSERT_TRUE(waitForView(View::mainDisconnected, "", 10s));
  const auto direct = directForwarder();
  ASSERT_TRUE(direct);
  EXPECT_FALSE(proxyEnabled());

  // 2. "到时自动切换" on, then "开始": the settings name the chained forwarder, and traffic
  // reaches the origin through the first upstream.
  ASSERT_TRUE(clickWhen([](const Picture& shot) -> std::optional<Point> {
    const auto autoSwitch =
        viewOf(shot) == View::mainDisconnected ? findAutoSwitch(shot) : std::nullopt;
    if (!autoSwitch || !isOff(shot, *autoSwitch)) return std::nullopt;
    return autoSwitch->centre();
  }));
  const auto autoSwitchOn = [](const Picture& shot) {
    const auto autoSwitch = findAutoSwitch(shot);
    return autoSwitch && isOn(shot, *autoSwitch);
  };
  ASSERT_TRUE(waitForShot(autoSwitchOn, "", 10s)) << "the automatic switch did not turn on";
  ASSERT_TRUE(clickWhen(connectButton));
  ASSERT_TRUE(waitForView(View::mainConnected, "", 20s)) << app_->output();
  keepScreenshot("e2e/06-connected.png");
  // The view is recognised by its buttons; a shot taken while the page is still redrawing for
  // the new state may not show the switch yet, so the switch is looked for until it shows.
  EXPECT_TRUE(waitForShot(autoSwitchOn, "", 5s)) << "the automatic switch is off";
  ASSERT_TRUE(waitFor([&] { return chainedForwarder().has_value(); }, 10s));
  const auto chained = chainedForwarder();
  const std::string linkPort = chained->listenPort();
  EXPECT_EQ(chained->args,
            (std::vector<std::string>{"-L", "127.0.0.1:" + linkPort, "-F",
                                      "socks://:@127.0.0.1:" + std::to_string(first.port)}));
  EXPECT_TRUE(proxyEnabled());
  EXPECT_EQ(proxyServer(), "127.0.0.1:" + linkPort);
  EXPECT_EQ(desktopSetting("", "ignore-hosts"),
            "['localhost', '127.0.0.1', '10.0.0.0/8', '172.0.0.0/8', '192.0.0.0/8', "
            "'127.0.0.0/8', '::1']");
  const auto extractions = requestsTo("/apis_get.html");
  ASSERT_EQ(extractions.size(), 1u);
  EXPECT_NE(extractions[0].target.find("token=api-a"), std::string::npos);
  // The forwarder is started before the page hears of the connect, and listens a moment later.
  ASSERT_TRUE(waitFor([&] { return listensOn(linkPort, chained->pid); }, 10s));
  expectTrafficThrough(origin, "127.0.0.3");

  // 3. The page switches on its own before the address ends: a new chained forwarder for the
  // second address, the old one gone, traffic through the second upstream.
  ASSERT_TRUE(waitFor([&] { return requestsTo("/apis_get.html").size() >= 2; }, 60s));
  EXPECT_LT(std::time(nullptr), firstAddressEnds->load());
  ASSERT_TRUE(waitFor(
      [&] {
        const auto now = chainedForwarder();
        return now && now->pid != chained->pid;
      },
      15s));
  const auto switched = chainedForwarder();
  EXPECT_EQ(switched->args,
            (std::vector<std::string>{"-L", "127.0.0.1:" + linkPort, "-F",
                                      "socks://:@127.0.0.1:" + std::to_string(second.port)}));
  const auto running = forwarders();
  EXPECT_EQ(running.size(), 2u);  // the direct one and the new chained one
  for (const auto& forwarder : running) {
    EXPECT_NE(forwarder.pid, chained->pid) << "the first chained forwarder still runs";
  }
  EXPECT_TRUE(proxyEnabled());
  EXPECT_EQ(proxyServer(), "127.0.0.1:" + linkPort);
  ASSERT_TRUE(waitFor([&] { return listensOn(linkPort, switched->pid); }, 10s));
  expectTrafficThrough(origin, "127.0.0.4");
  // The switch's "连接成功" shows over the buttons for a while: the view counts as connected
  // only once nothing lies over them.
  EXPECT_TRUE(waitForView(View::mainConnected, "e2e/07-switched.png", 10s));

  // 4. "断开": the proxy is off and nothing listens on the link port.
  ASSERT_TRUE(clickWhen(disconnectButton));
  ASSERT_TRUE(waitForView(View::mainDisconnected, "e2e/08-disconnected.png", 15s));
  EXPECT_TRUE(waitFor([&] { return !chainedForwarder(); }, 10s));
  EXPECT_FALSE(proxyEnabled());
  EXPECT_FALSE(proxyServer());
  EXPECT_FALSE(desktopProxyForTheOrigin(false));
  EXPECT_FALSE(desktopProxyForTheOrigin(true));
  EXPECT_FALSE(acceptsConnections(linkPort));
  const auto owners = ambrell::platform::listeningPortOwners(linkPort);
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->empty());
  EXPECT_TRUE(directForwarder());

  // 5. Close the window and answer Yes: both forwarders gone, the proxy off, status 0.
  EXPECT_EQ(closeAndAnswerYes("e2e/09-exit-dialog.png"), 0) << app_->output();
  EXPECT_TRUE(waitFor([&] { return forwarders().empty(); }, 5s));
  EXPECT_FALSE(acceptsConnections(direct->listenPort()));
  EXPECT_FALSE(proxyEnabled());
  EXPECT_FALSE(proxyServer());
}

}  // namespace
}  // namespace ambrelltest
