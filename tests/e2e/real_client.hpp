// The built client as a user's machine has it: ambrell and skeinlet in a folder of their own,
// an X server of the test's own, a stand-in for the service on the port the test build of the
// client carries (127.0.0.1:48080), the per-user proxy settings in a file of the test's, and
// the window driven by clicks and keystrokes.
#pragma once

#include "net.hpp"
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

// Places in the window, in its logical pixels. The window is 380 x 680 and cannot be resized,
// so the pages' layout, and with it these places, stay where they are.
struct Point {
  int x;
  int y;
};
namespace place {
inline constexpr Point signInButton{190, 525};
inline constexpr Point signInButtonFace{100, 525};  // clear of its caption
inline constexpr Point agreement{79, 563};          // the box, clear of its tick; green once ticked
inline constexpr Point pageTop{190, 20};  // the sign-in page's dark header, the main page's tabs
inline constexpr Point signInPanel{50, 360};  // the white panel below the dark header
// In the dark header, where the sign-in page's toasts (white, with an icon) show.
inline constexpr Point signInToastArea{240, 320};
inline constexpr Point settingsTab{47, 30};
inline constexpr Point packagesTab{237, 30};
inline constexpr Point whitelistTab{332, 30};
inline constexpr Point firstPackage{21, 136};  // the radio button of the first package
inline constexpr Point autoSwitch{142, 283};
inline constexpr Point connectButton{162, 350};     // "开始" (or "切换" once connected)
inline constexpr Point disconnectButton{200, 350};  // "断开"; part of "开始" while disconnected
// Above the buttons' captions, where a toast over the buttons shows first.
inline constexpr Point connectButtonFace{162, 338};
inline constexpr Point disconnectButtonFace{200, 338};
// Where the pointer rests after a click: over nothing of either page, so no hover colour
// changes what a screenshot shows.
inline constexpr Point pointerRest{370, 600};
}  // namespace place

struct Area {
  int x, y, width, height;
};
namespace area {
inline constexpr Area packageButtonText{125, 75, 70, 20};  // the chosen package's title
inline constexpr Area secondWhitelistLine{20, 146, 90, 14};
}  // namespace area

// A text field of the sign-in page: where to click it, its top border (darker while it has the
// focus) and a place inside its text's selection highlight.
struct TextField {
  Point click;
  Point border;
  Point selection;
};
namespace field {
inline constexpr TextField username{{190, 425}, {190, 407}, {96, 420}};
inline constexpr TextField password{{190, 476}, {190, 457}, {96, 470}};
}  // namespace field

struct Rgb {
  int r = 0, g = 0, b = 0;
};
bool isDark(Rgb c);
bool isLight(Rgb c);
bool isGreen(Rgb c);  // layui's teal and green: ticked boxes, switches that are on
// The exact colours of the page's parts; nothing lies over a pixel that shows one, not even a
// toast that is fading.
namespace colour {
inline constexpr Rgb button{22, 186, 170};        // "开始", "切换"
inline constexpr Rgb dangerButton{255, 87, 34};   // "断开"
inline constexpr Rgb signInButton{55, 182, 165};  // "登 录"
inline constexpr Rgb switchOff{203, 204, 203};
inline constexpr Rgb panel{255, 255, 255};
inline constexpr Rgb header{0, 0, 0};
inline constexpr Rgb focusedBorder{210, 210, 210};
inline constexpr Rgb selection{194, 218, 247};
}  // namespace colour
bool shows(std::optional<Rgb> pixel, Rgb expected);

// What the window shows, told apart by a few pixels of a screenshot.
enum class View { signIn, mainDisconnected, mainConnected, packages, other };
View viewOf(const fs::path& screenshot);
std::optional<Rgb> pixelAt(const fs::path& screenshot, Point at);
// The darkest grey level (0 to 255) in `area`.
std::optional<int> darkestIn(const fs::path& screenshot, Area area);
// The main page, disconnected, with the package list's reply shown (the chosen package's title).
bool showsPackages(const fs::path& screenshot);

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
  // Clicks at `at` once a screenshot shows what the click needs (`ready`): the target in the
  // state the click expects and nothing over it. false when that never came within `limit`.
  bool clickWhen(Point at, const std::function<bool(const fs::path&)>& ready,
                 std::chrono::milliseconds limit = 20s);
  bool clickWhen(Point at, View view, std::chrono::milliseconds limit = 20s);
  // Clicks the field, waits for its focus, types `text` and selects it all. Keys and clicks
  // reach the page by separate ways, so a later click could overtake keys still on theirs;
  // once the selection shows, every key typed before it has reached the field.
  void typeInto(const TextField& field, const std::string& text);
  // A screenshot of the window under artifacts/ (`name` may hold a folder).
  fs::path keepScreenshot(const std::string& name);
  // Takes screenshots until one satisfies `seen`, for at most `limit`; the last one is kept
  // under `name` unless it is empty.
  bool waitForShot(const std::function<bool(const fs::path&)>& seen, const std::string& name,
                   std::chrono::milliseconds limit = 20s);
  bool waitForView(View view, const std::string& name, std::chrono::milliseconds limit = 20s);
  // The screenshot that the last wait took.
  fs::path latestScreenshot() const { return dir_ / "latest.png"; }
  // Waits until the pixel at `at` shows `expected`.
  bool waitForPixel(Point at, Rgb expected, std::chrono::milliseconds limit = 20s);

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
  std::mutex scriptMutex_;
  int extractions_ = 0;
};

}  // namespace ambrelltest
