#include "real_client.hpp"

#include "platform/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace ambrelltest {

namespace {

using ambrell::testing::RecordedRequest;
using ambrell::testing::TestReply;
using nlohmann::json;

const std::string dialogTitle = "系统提示";

TestReply jsonReply(const std::string& body) {
  return {200, {{"Content-Type", "application/json; charset=utf-8"}}, body};
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Ids of the running processes whose executable lies in `folder`; a process that has ended
// (a zombie included) has no executable any more and is not listed.
std::vector<std::pair<pid_t, fs::path>> processesStartedFrom(const fs::path& folder) {
  std::vector<std::pair<pid_t, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const fs::path image = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && image.parent_path() == folder) {
      found.emplace_back(static_cast<pid_t>(std::stol(name)), image);
    }
  }
  return found;
}

}  // namespace

bool isDark(Rgb c) {
  return c.r < 40 && c.g < 40 && c.b < 40;
}
bool isLight(Rgb c) {
  return c.r > 240 && c.g > 240 && c.b > 240;
}
bool isGreen(Rgb c) {
  return c.r < 80 && c.g > 150 && c.b > 90 && c.b < 200;
}

// A little leeway for rounding; a toast at more than a few percent of its opacity is out of it.
bool shows(std::optional<Rgb> pixel, Rgb expected) {
  constexpr int leeway = 4;
  return pixel && std::abs(pixel->r - expected.r) <= leeway &&
         std::abs(pixel->g - expected.g) <= leeway && std::abs(pixel->b - expected.b) <= leeway;
}

std::optional<Rgb> pixelAt(const fs::path& screenshot, Point at) {
  const std::string p = "p{" + std::to_string(at.x) + "," + std::to_string(at.y) + "}";
  const std::string format = "%[fx:int(255*" + p + ".r+0.5)] %[fx:int(255*" + p +
                             ".g+0.5)] %[fx:int(255*" + p + ".b+0.5)]";
  const auto result =
      skeintest::runToEnd("convert", {screenshot.string(), "-format", format, "info:"}, 10s);
  Rgb c;
  if (result.status != 0 || std::sscanf(result.output.c_str(), "%d %d %d", &c.r, &c.g, &c.b) != 3)
    return std::nullopt;
  return c;
}

View viewOf(const fs::path& screenshot) {
  const auto top = pixelAt(screenshot, place::pageTop);
  if (!top) return View::other;
  if (isDark(*top)) {
    // The page's script draws the button: the page is ready for the user once it shows.
    const auto panel = pixelAt(screenshot, place::signInPanel);
    return panel && isLight(*panel) &&
                   shows(pixelAt(screenshot, place::signInButtonFace), colour::signInButton)
               ? View::signIn
               : View::other;
  }
  if (!isLight(*top)) return View::other;
  // The buttons' own colours: a toast over them (the connect's "连接成功") is another view.
  const auto left = pixelAt(screenshot, place::connectButtonFace);
  const auto right = pixelAt(screenshot, place::disconnectButtonFace);
  if (shows(left, colour::button) && shows(right, colour::dangerButton)) {
    return View::mainConnected;
  }
  if (shows(left, colour::button) && shows(right, colour::button)) return View::mainDisconnected;
  const auto radio = pixelAt(screenshot, place::firstPackage);
  if (radio && isGreen(*radio)) return View::packages;
  return View::other;
}

std::optional<int> darkestIn(const fs::path& screenshot, Area area) {
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
  const auto result = skeintest::runToEnd("convert",
                                          {screenshot.string(), "-crop", crop, "-colorspace",
                                           "gray", "-format", "%[fx:int(255*minima+0.5)]", "info:"},
                                          10s);
  int level = 0;
  if (result.status != 0 || std::sscanf(result.output.c_str(), "%d", &level) != 1) {
    return std::nullopt;
  }
  return level;
}

bool showsPackages(const fs::path& screenshot) {
  const auto title = darkestIn(screenshot, area::packageButtonText);
  return viewOf(screenshot) == View::mainDisconnected && title && *title < 160;
}

bool ForwarderProcess::chained() const {
  return std::find(args.begin(), args.end(), "-F") != args.end();
}

std::string ForwarderProcess::listenPort() const {
  const auto at = std::find(args.begin(), args.end(), "-L");
  if (at == args.end() || at + 1 == args.end()) return {};
  const std::string& node = *(at + 1);
  return node.substr(node.rfind(':') + 1);
}

std::vector<ForwarderProcess> forwardersStartedFrom(const fs::path& folder) {
  std::vector<ForwarderProcess> found;
  for (const auto& [pid, image] : processesStartedFrom(folder)) {
    if (image.filename() != "skeinlet") continue;
    auto args = commandLineOf(pid);
    if (!args.empty()) args.erase(args.begin());
    found.push_back({pid, std::move(args)});
  }
  return found;
}

void endProcessesStartedFrom(const fs::path& folder) {
  for (const auto& [pid, image] : processesStartedFrom(folder)) ::kill(pid, SIGKILL);
}

bool acceptsConnections(const std::string& port) {
  return skeintest::connectTo(std::stoi(port)).operator bool();
}

bool listensOn(const std::string& port, pid_t pid) {
  const auto owners = ambrell::platform::listeningPortOwners(port);
  return owners && std::find(owners->begin(), owners->end(), static_cast<std::uint32_t>(pid)) !=
                       owners->end();
}

std::string localTimeText(std::chrono::seconds ahead) {
  const std::time_t at = std::time(nullptr) + ahead.count();
  std::tm local{};
  ::localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string addressReply(int port, std::chrono::seconds validFor) {
  const json address = {
      {"ip", "127.0.0.1"}, {"port", std::to_string(port)}, {"end_time", localTimeText(validFor)}};
  return json{{"code", 1}, {"info", "ok"}, {"data", json::array({address})}}.dump();
}

bool RealClientTest::pagesBuilt() {
  return fs::exists(fs::path(AMBRELL_PAGES_DIR) / "dongtai.html");
}

void RealClientTest::SetUp() {
  SKEIN_REQUIRE_PEER(pagesBuilt(), "the client carries no pages: run scripts/pages-deps "
                                       << AMBRELL_PAGES_DIR << " and build again");
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert", "gsettings"}) {
    SKEIN_REQUIRE_PEER(skeintest::haveProgram(tool), tool << " is not installed");
  }
  char pattern[] = "/tmp/ambrell-machine-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
  appFolder_ = dir_ / "programs";
  fs::create_directories(appFolder_);
  fs::create_directories(dir_ / "bin");
  // The system's handler of outside links only writes them down: no browser opens.
  std::ofstream(dir_ / "bin/xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / "opened").string() << "'\n";
  fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);

  // Only the per-user settings may steer the client's requests and the test's HTTP client.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  // The desktop's settings, the proxy among them, in a file of this machine alone.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  // The client claims its user's one instance here, not in the user's real runtime folder.
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);

  x11_ = std::make_unique<X11Session>();
  ASSERT_TRUE(x11_->ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", x11_->displayName().c_str(), 1);

  // The port is fixed by the client's build; another program's listener that the system gave
  // the same port (it lies in the range of free ports handed out) may hold it for a while.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!service_) {
    try {
      service_ = std::make_unique<ambrell::testing::TestService>(
          false, [this](const RecordedRequest& request) { return answer(request); }, servicePort);
    } catch (const std::exception& error) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "127.0.0.1:" << servicePort << " stays taken: " << error.what();
      std::this_thread::sleep_for(500ms);
    }
  }
}

void RealClientTest::TearDown() {
  if (app_) app_->kill(SIGKILL);
  app_.reset();
  if (!appFolder_.empty()) endProcessesStartedFrom(appFolder_);
  service_.reset();
  x11_.reset();
  if (!dir_.empty()) fs::remove_all(dir_);
}

TestReply RealClientTest::answer(const RecordedRequest& request) {
  const std::string& target = request.target;
  if (target == "/v1/sign/login") {
    return jsonReply(
        R"({"code":1,"info":"登录成功","data":{"token":"tok-e2e","kf":{"qq":"10001","img":""}}})");
  }
  if (target.ends_with("/member/dongtai/list")) {
    return jsonReply(R"({"code":1,"info":"","data":{)"
                     R"("area":[{"title":"华东","children":[{"id":"31","title":"上海"}]}],)"
                     R"("meal":[{"title":"动态套餐A","token":"meal-a","apitoken":"api-a"},)"
                     R"({"title":"动态套餐B","token":"meal-b","apitoken":"api-b"}]}})");
  }
  if (target.ends_with("/member/dongtai/whitelist")) {
    return jsonReply(R"({"code":1,"info":"","data":[{"ip":"203.0.113.7"},{"ip":"203.0.113.8"}]})");
  }
  if (target.starts_with("/apis_get.html?")) {
    std::lock_guard lock(scriptMutex_);
    const int n = extractions_++;
    if (script_.extraction) return jsonReply(script_.extraction(n));
    return jsonReply(R"({"code":0,"info":"没有可用的地址","data":[]})");
  }
  return {404, {}, "not here"};
}

void RealClientTest::install(bool withForwarder) {
  fs::copy_file(AMBRELL_BINARY, appFolder_ / "ambrell");
  if (withForwarder) fs::copy_file(SKEINLET_BINARY, appFolder_ / "skeinlet");
}

bool RealClientTest::startClient() {
  app_ = std::make_unique<skeintest::ChildProcess>((appFolder_ / "ambrell").string(),
                                                   std::vector<std::string>{}, dir_.string());
  const auto window = x11_->findWindow(windowTitle, 30s);
  if (!window) return false;
  window_ = *window;
  if (!waitForView(View::signIn, "", 30s)) return false;
  if (!fs::exists(appFolder_ / "skeinlet")) return true;
  return waitFor(
      [&] {
        const auto direct = directForwarder();
        return direct && listensOn(direct->listenPort(), direct->pid);
      },
      30s);
}

void RealClientTest::click(Point at) {
  EXPECT_TRUE(
      x11_->click(window_, at.x, at.y, std::pair{place::pointerRest.x, place::pointerRest.y}));
}

bool RealClientTest::clickWhen(Point at, const std::function<bool(const fs::path&)>& ready,
                               std::chrono::milliseconds limit) {
  if (!waitForShot(ready, "", limit)) return false;
  click(at);
  return true;
}

bool RealClientTest::clickWhen(Point at, View view, std::chrono::milliseconds limit) {
  return clickWhen(
      at, [view](const fs::path& shot) { return viewOf(shot) == view; }, limit);
}

void RealClientTest::typeInto(const TextField& field, const std::string& text) {
  click(field.click);
  ASSERT_TRUE(waitForPixel(field.border, colour::focusedBorder)) << "the field took no focus";
  const auto typed = skeintest::runToEnd("xdotool", {"type", "--delay", "40", text}, 20s);
  ASSERT_EQ(typed.status, 0) << typed.output;
  ASSERT_TRUE(x11_->pressKeys(window_, "ctrl+a"));
  ASSERT_TRUE(waitForPixel(field.selection, colour::selection)) << "the typed text never showed";
}

void RealClientTest::signIn(const std::string& username, const std::string& password,
                            const std::string& screenshotName) {
  typeInto(field::username, username);
  typeInto(field::password, password);
  EXPECT_TRUE(clickWhen(place::agreement,
                        [](const fs::path& shot) { return viewOf(shot) == View::signIn; }));
  EXPECT_TRUE(waitForShot(
      [](const fs::path& shot) {
        const auto box = pixelAt(shot, place::agreement);
        return box && isGreen(*box);
      },
      screenshotName))
      << "the agreement is not ticked";
  EXPECT_TRUE(clickWhen(place::signInButton, View::signIn));
}

fs::path RealClientTest::keepScreenshot(const std::string& name) {
  const fs::path shot =
      name.empty() ? latestScreenshot() : fs::path(SKEIN_SOURCE_DIR) / "artifacts" / name;
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(x11_->screenshot(window_, shot.string())) << shot;
  return shot;
}

bool RealClientTest::waitForShot(const std::function<bool(const fs::path&)>& seen,
                                 const std::string& name, std::chrono::milliseconds limit) {
  const fs::path shot = latestScreenshot();
  const bool found =
      waitFor([&] { return x11_->screenshot(window_, shot.string()) && seen(shot); }, limit);
  if (!name.empty()) {
    const fs::path kept = fs::path(SKEIN_SOURCE_DIR) / "artifacts" / name;
    fs::create_directories(kept.parent_path());
    std::error_code ec;
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing, ec);
  }
  return found;
}

bool RealClientTest::waitForView(View view, const std::string& name,
                                 std::chrono::milliseconds limit) {
  return waitForShot([view](const fs::path& shot) { return viewOf(shot) == view; }, name, limit);
}

bool RealClientTest::waitForPixel(Point at, Rgb expected, std::chrono::milliseconds limit) {
  return waitForShot(
      [at, expected](const fs::path& shot) { return shows(pixelAt(shot, at), expected); }, "",
      limit);
}

std::vector<RecordedRequest> RealClientTest::requestsTo(const std::string& part) const {
  std::vector<RecordedRequest> found;
  for (auto& request : service_->requests()) {
    if (request.target.find(part) != std::string::npos) found.push_back(std::move(request));
  }
  return found;
}

std::string RealClientTest::desktopSetting(const std::string& child, const std::string& key) const {
  const std::string schema = "org.gnome.system.proxy" + (child.empty() ? "" : "." + child);
  auto read = skeintest::runToEnd("gsettings", {"get", schema, key}, 10s);
  if (read.status != 0) return "(gsettings failed: " + read.output + ")";
  while (!read.output.empty() && read.output.back() == '\n') read.output.pop_back();
  return read.output;
}

bool RealClientTest::proxyEnabled() const {
  return desktopSetting("", "mode") == "'manual'";
}

std::optional<std::string> RealClientTest::proxyServer() const {
  std::set<std::string> servers;
  std::string all;
  bool named = false;
  for (const char* child : {"http", "https", "socks"}) {
    std::string host = desktopSetting(child, "host");
    const std::string port = desktopSetting(child, "port");
    all += std::string(child) + "=" + host + ":" + port + ";";
    named = named || host != "''";
    if (host.size() >= 2 && host.front() == '\'' && host.back() == '\'') {
      host = host.substr(1, host.size() - 2);
    }
    servers.insert(host + ":" + port);
  }
  if (!named) return std::nullopt;
  return servers.size() == 1 ? *servers.begin() : all;
}

std::optional<int> RealClientTest::closeAndAnswerYes(const std::string& screenshotName) {
  x11_->requestClose(window_);
  const auto dialog = x11_->findWindow(dialogTitle, 15s);
  if (!dialog) {
    ADD_FAILURE() << "no confirmation appeared";
    return std::nullopt;
  }
  // Drawn, the dialog takes keys.
  const fs::path shot = screenshotName.empty()
                            ? dir_ / "dialog.png"
                            : fs::path(SKEIN_SOURCE_DIR) / "artifacts" / screenshotName;
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(x11_->screenshotWhenDrawn(*dialog, shot.string(), 15s)) << "never drawn";
  EXPECT_TRUE(x11_->pressKeys(*dialog, "alt+y"));
  return app_->waitExit(30s);
}

std::optional<ForwarderProcess> RealClientTest::directForwarder() const {
  for (const auto& forwarder : forwarders()) {
    if (!forwarder.chained()) return forwarder;
  }
  return std::nullopt;
}

std::optional<ForwarderProcess> RealClientTest::chainedForwarder() const {
  for (const auto& forwarder : forwarders()) {
    if (forwarder.chained()) return forwarder;
  }
  return std::nullopt;
}

}  // namespace ambrelltest
