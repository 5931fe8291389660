// The built ambrell with its real pages and core under Xvfb: a missing forwarder, the exit
// while connected, and the two pages at the window's size.
#include "real_client.hpp"

namespace ambrelltest {
namespace {

class RealWindowTest : public RealClientTest {};

TEST_F(RealWindowTest, WithoutTheForwarderTheWindowOpensAndSignInGetsTheFallback) {
  install(/*withForwarder=*/false);
  ASSERT_TRUE(startClient()) << app_->output();
  keepScreenshot("client/no-forwarder-sign-in.png");
  EXPECT_NE(app_->output().find("Failed to start the child process"), std::string::npos)
      << app_->output();

  signIn("alice", "secret", "client/no-forwarder-filled.png");
  // The sign-in went to a direct forwarder that never started: a transport error, answered
  // with the fallback text, which the page cannot read as a reply and so stays where it is.
  EXPECT_TRUE(
      waitFor([&] { return app_->output().find("An error occurred: ") != std::string::npos; }, 40s))
      << app_->output();
  std::this_thread::sleep_for(2s);  // a successful sign-in would have left the page by now
  EXPECT_EQ(viewOf(keepScreenshot("client/no-forwarder-after-sign-in.png")), View::signIn);
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_TRUE(forwarders().empty());
  EXPECT_TRUE(app_->running());
}

TEST_F(RealWindowTest, YesWhileConnectedStopsBothForwardersSwitchesTheProxyOffAndExitsZero) {
  if (!skeintest::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int upstreamPort = skeintest::freePort();
  skeintest::ChildProcess upstream("microsocks",
                                   {"-i", "127.0.0.1", "-p", std::to_string(upstreamPort)});
  ASSERT_TRUE(skeintest::waitListening(upstreamPort)) << upstream.output();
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
  std::this_thread::sleep_for(500ms);  // the page shows the package list's reply
  keepScreenshot("pages/dongtai-webkit.png");

  const auto direct = directForwarder();
  ASSERT_TRUE(direct);
  click(place::connectButton);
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

}  // namespace
}  // namespace ambrelltest
