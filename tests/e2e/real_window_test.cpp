// The built ambrell with its real pages and core under Xvfb: a missing forwarder, the exit
// while connected, and the two pages at the window's size.
#include "real_client.hpp"

namespace ambrelltest {
namespace {

class RealWindowTest : public RealClientTest {
 protected:
  // Starts a SOCKS5 upstream (microsocks) for the test's forwarders on a free port: the port,
  // or -1 when it did not come up.
  int startUpstream() {
    const int port = skeintest::freePort();
    upstream_ = std::make_unique<skeintest::ChildProcess>(
        "microsocks", std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port)});
    return skeintest::waitListening(port) ? port : -1;
  }

  // Starts the client, signs in and connects through the SOCKS5 upstream on `upstreamPort`;
  // false when a step did not come.
  bool startAndConnect(int upstreamPort) {
    script_.extraction = [upstreamPort](int) { return addressReply(upstreamPort, 3600s); };
    install();
    if (!startClient()) return false;
    signIn("alice", "secret", "");
    if (!waitForView(View::mainDisconnected, "", 30s)) return false;
    if (!clickWhen(connectButton)) return false;
    if (!waitFor([&] { return chainedForwarder().has_value(); }, 20s)) return false;
    return waitForView(View::mainConnected, "") && proxyEnabled();
  }

  std::unique_ptr<skeintest::ChildProcess> upstream_;
};

TEST_F(RealWindowTest, WithoutTheForwarderTheWindowOpensAndSignInGetsTheFallback) {
  install(/*withForwarder=*/false);
  ASSERT_TRUE(startClient()) << app_->output();
  keepScreenshot("client/no-forwarder-sign-in.png");
  EXPECT_NE(app_->output().find("Failed to start the child process"), std::string::npos)
      << app_->output();

  signIn("alice", "secret", "client/no-forwarder-filled.png");
  // The sign-in went to a direct forwarder that never started: a transport error, answered
  // with the fallback text, which the page cannot read as a reply and so stays where it is.
  ASSERT_TRUE(
      waitFor([&] { return app_->output().find("An error occurred: ") != std::string::npos; }, 40s))
      << app_->output();
  // The reply left for the page before the window could take another click, and reaches the
  // page ahead of it. So once this click on the agreement shows, the page has had the reply:
  // a sign-in it took for a success would show its "登录成功" toast now, before leaving.
  ASSERT_TRUE(clickWhen([](const Picture& shot) -> std::optional<Point> {
    const auto form = viewOf(shot) == View::signIn ? findSignInForm(shot) : std::nullopt;
    if (!form || !isTicked(shot, form->agreement)) return std::nullopt;
    return form->agreement.centre();
  }));
  const auto unticked = [](const Picture& shot) {
    const auto form = findSignInForm(shot);
    return form && isUnticked(shot, form->agreement);
  };
  ASSERT_TRUE(waitForShot(unticked, "client/no-forwarder-after-sign-in.png", 10s));
  EXPECT_EQ(viewOf(latest()), View::signIn);
  EXPECT_TRUE(showsNoSignInToast(latest())) << "a toast shows";
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_TRUE(forwarders().empty());
  EXPECT_TRUE(app_->running());
}

TEST_F(RealWindowTest, YesWhileConnectedStopsBothForwardersSwitchesTheProxyOffAndExitsZero) {
  SKEIN_REQUIRE_PEER(skeintest::haveProgram("microsocks"), "microsocks is not installed");
  const int upstreamPort = startUpstream();
  ASSERT_GT(upstreamPort, 0) << upstream_->output();
  script_.extraction = [upstreamPort](int) { return addressReply(upstreamPort, 3600s); };
  install();
  ASSERT_TRUE(startClient()) << app_->output();

  // Both pages at the window's fixed size, through the real window and its web view.
  const auto geometry = x11_->geometry(window_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 380);
  EXPECT_EQ(geometry->height, 680);
  keepScreenshot("pages/index-webkit.png");
  signIn("alice", "secret", "client/sign-in-filled.png");
  ASSERT_TRUE(waitForView(View::mainDisconnected, "", 30s)) << app_->output();
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/member/dongtai/list").empty(); }, 10s));
  EXPECT_TRUE(waitForShot(showsPackages, "pages/dongtai-webkit.png", 10s));

  const auto direct = directForwarder();
  ASSERT_TRUE(direct);
  ASSERT_TRUE(clickWhen(connectButton));
  ASSERT_TRUE(waitFor([&] { return chainedForwarder().has_value(); }, 20s)) << app_->output();
  const auto chained = chainedForwarder();
  EXPECT_TRUE(waitForView(View::mainConnected, "client/connected.png"));
  EXPECT_TRUE(proxyEnabled());
  EXPECT_EQ(proxyServer(), "127.0.0.1:" + chained->listenPort());

  EXPECT_EQ(closeAndAnswerYes("client/exit-dialog.png"), 0) << app_->output();
  EXPECT_TRUE(waitFor([&] { return forwarders().empty(); }, 5s));
  EXPECT_FALSE(acceptsConnections(direct->listenPort()));
  EXPECT_FALSE(acceptsConnections(chained->listenPort()));
  EXPECT_FALSE(proxyEnabled());
  EXPECT_FALSE(proxyServer());
}

// A crash leaves nothing running: the forwarders go with the client at once. The proxy
// setting that nothing could switch off is switched off by the next start, before sign-in.
TEST_F(RealWindowTest, AKilledClientLeavesNoForwarderAndTheNextStartSwitchesTheProxyOff) {
  SKEIN_REQUIRE_PEER(skeintest::haveProgram("microsocks"), "microsocks is not installed");
  const int upstreamPort = startUpstream();
  ASSERT_GT(upstreamPort, 0) << upstream_->output();
  ASSERT_TRUE(startAndConnect(upstreamPort)) << app_->output();
  const auto chained = chainedForwarder();
  ASSERT_TRUE(chained);
  ASSERT_EQ(forwarders().size(), 2u);

  app_->kill(SIGKILL);
  EXPECT_TRUE(waitFor([&] { return forwarders().empty(); }, 1s)) << forwarders().size();
  ASSERT_TRUE(app_->waitExit(10s));
  EXPECT_EQ(proxyServer(), "127.0.0.1:" + chained->listenPort());
  ASSERT_TRUE(waitFor([&] { return !x11_->windowExists(windowTitle); }, 10s));

  ASSERT_TRUE(startClient()) << app_->output();
  EXPECT_FALSE(proxyEnabled());
  EXPECT_FALSE(proxyServer());
  EXPECT_EQ(forwarders().size(), 1u);  // its own direct forwarder
}

// A logout sends SIGTERM: the client ends as Yes in the exit question ends it.
TEST_F(RealWindowTest, SigtermWhileConnectedStopsBothForwardersSwitchesTheProxyOffAndExitsZero) {
  SKEIN_REQUIRE_PEER(skeintest::haveProgram("microsocks"), "microsocks is not installed");
  const int upstreamPort = startUpstream();
  ASSERT_GT(upstreamPort, 0) << upstream_->output();
  ASSERT_TRUE(startAndConnect(upstreamPort)) << app_->output();

  app_->kill(SIGTERM);
  EXPECT_EQ(app_->waitExit(20s), 0) << app_->output();
  EXPECT_TRUE(waitFor([&] { return forwarders().empty(); }, 5s));
  EXPECT_EQ(desktopSetting("", "mode"), "'none'");
  EXPECT_FALSE(proxyServer());
}

TEST_F(RealWindowTest, ASecondStartEndsAtOnceAndBringsTheRunningWindowToTheFront) {
  install();
  ASSERT_TRUE(startClient()) << app_->output();
  ASSERT_TRUE(waitFor([&] { return directForwarder().has_value(); }, 10s));
  const auto cover = x11_->openCoveringWindow();
  ASSERT_TRUE(cover);
  ASSERT_TRUE(x11_->isAbove(*cover, window_));

  // A second client of the same user ends before it starts anything of its own.
  skeintest::ChildProcess second((appFolder_ / "ambrell").string(), {}, dir_.string());
  const auto status = second.waitExit(20s);
  ASSERT_TRUE(status) << "the second start kept running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.output().find(
                "ambrell is already running for this user; only one client can run at a time"),
            std::string::npos)
      << second.output();
  EXPECT_TRUE(waitFor([&] { return x11_->isAbove(window_, *cover); }, 10s))
      << "the running window stayed behind";
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(forwarders().size(), 1u);  // the first client's direct forwarder only
  EXPECT_TRUE(waitForView(View::signIn, ""));

  // A client that ended, even without a chance to clean up, holds nothing: the next one starts.
  app_->kill(SIGKILL);
  ASSERT_TRUE(app_->waitExit(10s));
  ASSERT_TRUE(waitFor([&] { return !x11_->windowExists(windowTitle); }, 10s));
  ASSERT_TRUE(startClient()) << app_->output();
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace ambrelltest
