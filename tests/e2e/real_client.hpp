// The built client as a user's machine has it: ambrell and skeinlet in a folder of their own,
// an X server of the test's own, a stand-in for the service on the port the test build of the
// client carries (127.0.0.1:48080), the per-user proxy settings in a file of the test's, and
// the window driven by clicks and keystrokes.
#pragma once

#include "net.hpp"
#include "picture.hpp"
#include "process.hpp"
#include "test_service.hpp"
#include "x11_session.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ambrelltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* windowTitle = "quorvel代理IP-动态软件";

// A test build without the service's settings reaches the service here.
inline constexpr std::uint16_t servicePort = 48080;

// What the tests click and read is found in a screenshot, not assumed at a fixed place: the
// pages lay out with the tests' own fonts (tests/support/private-fonts), yet a shift of a few
// pixels must not fail a test, nor must what another part of a page looks like. Each finder
// recognises its target by what it is (a button's colour, a field's border, a box) where the
// page puts it; when the page does not show it, nothing is found and the test fails.

// The page's parts that sit where the window's size puts them, whatever the fonts.
namespace place {
inline constexpr Point pageTop{190, 20};  // the sign-in page's dark header, the main page's tabs
inline constexpr Point signInPanel{50, 360};  // the white panel below the dark header
// Where the pointer rests after a click: over nothing of either page, so no hover colour
// changes what a screenshot shows.
inline constexpr Point pointerRest{370, 600};
}  // namespace place

// The exact colours of the page's parts; nothing lies over a pixel that shows one, not even a
// toast that is fading.
namespace colour {
inline constexpr Rgb button{22, 186, 170};        // "开始", "切换", "保存"
inline constexpr Rgb dangerButton{255, 87, 34};   // "断开"
inline constexpr Rgb signInButton{55, 182, 165};  // "登 录"
inline constexpr Rgb checked{22, 183, 119};       // a switch that is on, a chosen radio button
inline constexpr Rgb switchOff{210, 210, 210};    // a switch that is off
inline constexpr Rgb panel{255, 255, 255};
inline constexpr Rgb focusedBorder{210, 210, 210};
inline constexpr Rgb selection{194, 218, 247};
}  // namespace colour

// The sign-in page's form: the "登 录" button by its colour, the two text fields as the
// bordered boxes above it, the agreement's box as the first thing of the row below it.
struct SignInForm {
  Box username, password, button, agreement;
};
std::optional<SignInForm> findSignInForm(const Picture& shot);
bool isTicked(const Picture& shot, const Box& agreement);
bool isUnticked(const Picture& shot, const Box& agreement);
// Whether the field's top border shows the focus; whether its text shows selected.
bool hasFocus(const Picture& shot, const Box& field);
bool showsSelection(const Picture& shot, const Box& field);
// No toast over the sign-in page's dark header, where its toasts show.
bool showsNoSignInToast(const Picture& shot);

// The main page's buttons below its form, left to right: "开始", or "切换" and "断开". A button
// counts only when it shows whole in its colour, nothing over it.
struct ActionButton {
  Box box;
  bool danger = false;
};
std::vector<ActionButton> findActionButtons(const Picture& shot);
// Where to click "开始" on the disconnected main page, "断开" on the connected one.
std::optional<Point> connectButton(const Picture& shot);
std::optional<Point> disconnectButton(const Picture& shot);
// The captions of the main page's tabs, left to right: 配置, 地区, 套餐, 白名单.
std::vector<Box> findTabCaptions(const Picture& shot);
enum class Tab { settings = 0, regions = 1, packages = 2, whitelist = 3 };
// The switch "到时自动切换", the last of the settings form; whether it is on or off, once it
// has stopped moving.
std::optional<Box> findAutoSwitch(const Picture& shot);
bool isOn(const Picture& shot, const Box& switchBox);
bool isOff(const Picture& shot, const Box& switchBox);
// The inside of the "已选套餐" button, which shows the chosen package's title.
std::optional<Box> findPackageButton(const Picture& shot);
// The lines of text in the whitelist's text area (the list's dark text, not the lighter
// placeholder).
int whitelistLines(const Picture& shot);

// What the window shows, told apart by what a screenshot shows.
enum class View { signIn, mainDisconnected, mainConnected, packages, other };
View viewOf(const Picture& shot);
// The main page, disconnected, with the package list's reply shown (the chosen package's title).
bool showsPackages(const Picture& shot);

// One forwarder process started from a folder: its id and its arguments after the program.
struct ForwarderProcess {
  pid_t pid = 0;
  std::vector<std::string> args;
  bool chained() const;
  std::string listenPort() const;  // the port of its -L node
};
// Every running process whose executable is `folder`/skeinlet.
std::vector<ForwarderProcess> forwardersStartedFrom(const fs::path& folder);
// Ends, by id, every process whose executable lies in `folder`.
void endProcessesStartedFrom(const fs::path& folder);

bool acceptsConnections(const std::string& port);
// Whether process `pid` listens on `port`.
bool listensOn(const std::string& port, pid_t pid);

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The text of a local date and time `ahead` from now, as the service writes an address's end.
std::string localTimeText(std::chrono::seconds ahead);

// An address-extraction reply naming one address, 127.0.0.1 and `port`, that ends `validFor`
// from now.
std::string addressReply(int port, std::chrono::seconds validFor);

// The service's replies; the address extraction's is the test's, the rest are fixed.
struct ServiceScript {
  // The body of the n-th address extraction (counting from 0).
  std::function<std::string(int n)> extraction;
};

class RealClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies the built programs into the machine's program folder; without the forwarder when
  // asked, as after an incomplete installation.
  void install(bool withForwarder = true);
  // Whether the build packed the real pages (scripts/pages-deps builds them).
  static bool pagesBuilt();
  // Starts ambrell and waits until its window shows the sign-in page and, when installed, its
  // direct forwarder listens.
  bool startClient();
  // Fills in the sign-in form, ticks the agreement and presses "登 录"; the filled form's
  // screenshot is kept under `screenshotName`.
  void signIn(const std::string& username, const std::string& password,
              const std::string& screenshotName);

  // Clicks at `at`, then rests the pointer. The page takes the click on its own thread: wait
  // for what it changes, never for a time.
  void click(Point at);
  // Clicks the target once a screenshot shows it: `find` gives its place when the target is
  // there in the state the click expects with nothing over it. false when that never came
  // within `limit`.
  using Finder = std::function<std::optional<Point>(const Picture&)>;
  bool clickWhen(const Finder& find, std::chrono::milliseconds limit = 20s);
  // Clicks the main page's tab, found by its caption, once a screenshot satisfies `ready`.
  bool clickTab(Tab tab, const std::function<bool(const Picture&)>& ready,
                std::chrono::milliseconds limit = 20s);
  // Clicks the sign-in form's field, waits for its focus, types `text` and selects it all.
  // Keys and clicks reach the page by separate ways, so a later click could overtake keys still
  // on theirs; once the selection shows, every key typed before it has reached the field.
  enum class Field { username, password };
  void typeInto(Field field, const std::string& text);
  // A screenshot of the window under artifacts/ (`name` may hold a folder).
  fs::path keepScreenshot(const std::string& name);
  // Takes screenshots until one satisfies `seen`, for at most `limit`; the last one is kept
  // under `name` unless it is empty.
  bool waitForShot(const std::function<bool(const Picture&)>& seen, const std::string& name,
                   std::chrono::milliseconds limit = 20s);
  bool waitForView(View view, const std::string& name, std::chrono::milliseconds limit = 20s);
  // The screenshot that the last wait took.
  const Picture& latest() const { return latest_; }
  fs::path latestScreenshot() const { return dir_ / "latest.png"; }

  // The service's requests whose target contains `part`.
  std::vector<ambrell::testing::RecordedRequest> requestsTo(const std::string& part) const;

  // The desktop's proxy settings (org.gnome.system.proxy), read with the gsettings command:
  // one value in gsettings' notation ("'manual'", "49999"), `child` naming http, https or socks.
  std::string desktopSetting(const std::string& child, const std::string& key) const;
  // The proxy mode is "manual".
  bool proxyEnabled() const;
  // The server "host:port" when http, https and socks name the same one; none when none names
  // a host; otherwise every child's host and port, for the failure message.
  std::optional<std::string> proxyServer() const;

  // Answers the close request's confirmation with Yes; the program's exit status.
  std::optional<int> closeAndAnswerYes(const std::string& screenshotName);

  std::vector<ForwarderProcess> forwarders() const { return forwardersStartedFrom(appFolder_); }
  std::optional<ForwarderProcess> directForwarder() const;
  std::optional<ForwarderProcess> chainedForwarder() const;

  fs::path dir_;
  fs::path appFolder_;
  ServiceScript script_;
  std::unique_ptr<X11Session> x11_;
  std::unique_ptr<ambrell::testing::TestService> service_;
  std::unique_ptr<skeintest::ChildProcess> app_;
  unsigned long window_ = 0;

 private:
  ambrell::testing::TestReply answer(const ambrell::testing::RecordedRequest& request);
  bool takeScreenshot();
  Picture latest_;
  std::mutex scriptMutex_;
  int extractions_ = 0;
};

}  // namespace ambrelltest
