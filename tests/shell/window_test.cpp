// The window under Xvfb: its size, the close request and its confirmation, the link policy, the
// pages' storage across runs and the start-up failures. The window runs with test pages and a
// command handler that records every call (recording_client.cpp).
#include "fonts.hpp"
#include "process.hpp"
#include "x11_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string windowTitle = "quorvel代理IP-动态软件";
const std::string dialogTitle = "系统提示";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
      SKEIN_REQUIRE_PEER(skeintest::haveProgram(tool), tool << " is not installed");
    }
    char pattern[] = "/tmp/ambrell-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    // The system's handler, as the window sees it: it only writes down what it was given.
    std::ofstream(dir_ / "bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / "opened").string() << "'\n";
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);

    x11_ = std::make_unique<ambrelltest::X11Session>();
    ASSERT_TRUE(x11_->ok()) << "Xvfb did not start";
    ::setenv("DISPLAY", x11_->displayName().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    // The window draws with fonts of the test's own, the same on every machine.
    std::string fontProblem;
    SKEIN_REQUIRE_PEER(skeintest::usePrivateFonts(dir_ / "fonts", fontProblem), fontProblem);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // Each test's window is the only client of its own runtime folder.
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ::setenv("AMBRELL_TEST_RECORD", (dir_ / "record").c_str(), 1);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("AMBRELL_TEST_NO_PORT");
    ::setenv("LANG", "C.UTF-8", 1);
  }

  void TearDown() override {
    app_.reset();
    x11_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the window and waits until its page has checked the command bridge.
  unsigned long startWindow() {
    fs::remove(dir_ / "record");
    app_ =
        std::make_unique<skeintest::ChildProcess>(AMBRELL_UNDER_TEST, std::vector<std::string>{});
    auto window = x11_->findWindow(windowTitle, 30s);
    EXPECT_TRUE(window) << app_->output();
    EXPECT_TRUE(waitFor([&] { return pageRecord("bridge").has_value(); }, 30s)) << app_->output();
    return window.value_or(0);
  }

  std::vector<json> records() {
    std::vector<json> entries;
    std::istringstream lines(readFile(dir_ / "record"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) entries.push_back(entry);
    }
    return entries;
  }

  // The value of the last page record of this event.
  std::optional<json> pageRecord(const std::string& event) {
    std::optional<json> found;
    for (const auto& entry : records()) {
      if (entry.value("call", "") == "record" && entry["args"].value("event", "") == event) {
        found = entry["args"]["value"];
      }
    }
    return found;
  }

  std::vector<json> recordsOf(const std::string& name) {
    std::vector<json> found;
    for (const auto& entry : records()) {
      if (entry.value("call", "") == name) found.push_back(entry);
    }
    return found;
  }

  bool called(const std::string& name) { return !recordsOf(name).empty(); }

  // The confirmation, once it is drawn and so takes keys; its picture goes to `screenshot`.
  unsigned long closeAndFindDialog(unsigned long window, const fs::path& screenshot = {}) {
    x11_->requestClose(window);
    auto dialog = x11_->findWindow(dialogTitle, 10s);
    EXPECT_TRUE(dialog) << "no confirmation appeared";
    if (!dialog) return 0;
    const fs::path shot = screenshot.empty() ? dir_ / "dialog.png" : screenshot;
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(x11_->screenshotWhenDrawn(*dialog, shot.string(), 10s)) << "never drawn";
    return *dialog;
  }

  // Answers Yes and waits for the program to end; its exit status.
  std::optional<int> exitThroughConfirmation(unsigned long window) {
    auto dialog = closeAndFindDialog(window);
    if (!dialog) return std::nullopt;
    EXPECT_TRUE(x11_->pressKeys(dialog, "alt+y"));
    return app_->waitExit(20s);
  }

  fs::path dir_;
  std::unique_ptr<ambrelltest::X11Session> x11_;
  std::unique_ptr<skeintest::ChildProcess> app_;
};

TEST_F(ShellWindowTest, OpensOneFixedWindowOnTheStartPageAfterThePortAndTheForwarder) {
  const auto window = startWindow();
  ASSERT_NE(window, 0u);

  auto geometry = x11_->geometry(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 380);
  EXPECT_EQ(geometry->height, 680);
  // A window whose smallest and largest sizes are its size cannot be dragged bigger or smaller.
  EXPECT_TRUE(geometry->hasMinSize && geometry->hasMaxSize);
  EXPECT_EQ(geometry->minWidth, 380);
  EXPECT_EQ(geometry->maxWidth, 380);
  EXPECT_EQ(geometry->minHeight, 680);
  EXPECT_EQ(geometry->maxHeight, 680);

  auto loaded = pageRecord("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], "ambrell://app/index.html");
  // The style sheet is found by its relative path among the packaged files.
  EXPECT_EQ((*loaded)["background"], "rgb(251, 251, 251)");

  auto entries = records();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0]["call"], "API_PORT");
  EXPECT_EQ(entries[1]["call"], "start_direct_forwarder");
  EXPECT_EQ(entries[1]["port"], "39999");

  const auto shot = fs::path(SKEIN_SOURCE_DIR) / "artifacts" / "shell-window.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(x11_->screenshotWhenDrawn(window, shot.string(), 15s));
  EXPECT_GT(fs::file_size(shot), 0u);
}

TEST_F(ShellWindowTest, EveryCommandCallSettlesItsPromise) {
  ASSERT_NE(startWindow(), 0u);
  auto bridge = pageRecord("bridge");
  ASSERT_TRUE(bridge);

  struct Case {
    const char* call;
    const char* settled;
    json value;
  };
  const Case cases[] = {
      {"echo", "resolved", R"({"a":1,"text":"中文"})"},
      {"noArgs", "resolved", "{}"},  // a call without arguments passes an empty object
      {"unknown", "rejected", "command nope not found"},
      {"silent", "rejected", "command silent gave no reply"},
      {"throwing", "rejected", "the command broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ((*bridge)[c.call]["settled"], c.settled);
    EXPECT_EQ((*bridge)[c.call]["value"], c.value);
  }
  EXPECT_EQ((*bridge)["label"], "ambrell");

  // Posted past the page API object: the envelope says the call failed, and nothing hangs.
  for (const char* raw : {"malformed", "badName"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ((*bridge)[raw]["settled"], "resolved");
    EXPECT_EQ((*bridge)[raw]["value"]["ok"], false);
  }
}

TEST_F(ShellWindowTest, CloseRequestAsksEveryTimeAndOnlyYesExits) {
  const auto window = startWindow();
  ASSERT_NE(window, 0u);

  // Escape and No both leave everything as it was, and the next request asks again.
  for (const char* answer : {"Escape", "alt+n"}) {
    SCOPED_TRACE(answer);
    const auto dialog = closeAndFindDialog(
        window, fs::path(SKEIN_SOURCE_DIR) / "artifacts" / "shell-exit-dialog.png");
    ASSERT_NE(dialog, 0u);
    // The window's loop does not wait for the answer: the page's commands are still served.
    const auto ticks = pageRecord("tick").value_or(json(0)).get<int>();
    EXPECT_TRUE(
        waitFor([&] { return pageRecord("tick").value_or(json(0)).get<int>() >= ticks + 2; }, 10s));
    ASSERT_TRUE(x11_->pressKeys(dialog, answer));
    EXPECT_TRUE(waitFor([&] { return !x11_->windowExists(dialogTitle); }, 10s));
    // The page keeps beating after the answer: the program has not begun to end.
    const auto answered = pageRecord("tick").value_or(json(0)).get<int>();
    EXPECT_TRUE(waitFor(
        [&] { return pageRecord("tick").value_or(json(0)).get<int>() >= answered + 2; }, 10s));
    EXPECT_TRUE(app_->running());
    EXPECT_TRUE(x11_->windowExists(windowTitle));
    EXPECT_FALSE(called("exit_system"));
  }

  EXPECT_EQ(exitThroughConfirmation(window), 0) << app_->output();
  // The exit writes the desktop's settings, which the event loop's thread also reloads.
  const auto exits = recordsOf("exit_system");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits.front()["onLoopThread"], true);
}

// The question carries the information icon from the icon theme that scripts/install-deps
// installs: in the dialog's upper left, where the icon sits, a coloured picture shows; the
// question's text, the background and the buttons are all grey.
TEST_F(ShellWindowTest, ExitQuestionShowsTheInformationIcon) {
  const auto window = startWindow();
  ASSERT_NE(window, 0u);
  const fs::path shot = fs::path(SKEIN_SOURCE_DIR) / "artifacts" / "shell-exit-dialog-icon.png";
  const auto dialog = closeAndFindDialog(window, shot);
  ASSERT_NE(dialog, 0u);
  const auto size = x11_->geometry(dialog);
  ASSERT_TRUE(size);
  const std::string iconArea =
      std::to_string(size->width / 3) + "x" + std::to_string(size->height / 2) + "+0+0";
  const auto saturation =
      skeintest::runToEnd("convert",
                          {shot.string(), "-crop", iconArea, "-colorspace", "HSL", "-channel", "G",
                           "-separate", "+channel", "-format", "%[fx:int(1000*maxima)]", "info:"},
                          10s);
  ASSERT_EQ(saturation.status, 0) << saturation.output;
  EXPECT_GT(std::atoi(saturation.output.c_str()), 500) << "no icon in " << shot;
  ASSERT_TRUE(x11_->pressKeys(dialog, "alt+n"));
}

// A logout (SIGTERM), a ^C (SIGINT) or a closed terminal (SIGHUP) ends the program as Yes
// does: the exit runs once, on the event loop, no question is asked and the status is 0. The
// same holds while the question is open.
TEST_F(ShellWindowTest, TerminationSignalsExitAsYesDoesWithoutAsking) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool asking : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (asking ? " while asking" : ""));
      const auto window = startWindow();
      ASSERT_NE(window, 0u);
      if (asking) {
        ASSERT_NE(closeAndFindDialog(window), 0u);
      }
      app_->kill(signal);
      EXPECT_EQ(app_->waitExit(20s), 0) << app_->output();
      EXPECT_FALSE(x11_->windowExists(dialogTitle));
      const auto exits = recordsOf("exit_system");
      ASSERT_EQ(exits.size(), 1u);
      EXPECT_EQ(exits.front()["onLoopThread"], true);
    }
  }
}

TEST_F(ShellWindowTest, BlankOutsideLinkGoesToTheSystemHandlerAndThePageStays) {
  const auto window = startWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x11_->click(window, 100, 100));  // the "_blank" https link covers the top
  EXPECT_TRUE(waitFor([&] { return fs::exists(dir_ / "opened"); }, 10s));
  EXPECT_EQ(readFile(dir_ / "opened"), "https://example.com/sign/service.html\n");
  EXPECT_TRUE(waitFor([&] { return pageRecord("after-click").has_value(); }, 10s));
  EXPECT_EQ(pageRecord("after-click"), json("ambrell://app/index.html"));
}

TEST_F(ShellWindowTest, PageStorageSurvivesARestart) {
  auto window = startWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(pageRecord("storage"), json(nullptr));
  ASSERT_EQ(exitThroughConfirmation(window), 0);

  window = startWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(pageRecord("storage"), json("1"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "com.quorvel.dev"));
}

TEST_F(ShellWindowTest, NoFreeApiPortEndsTheProgramBeforeAnyWindow) {
  ::setenv("AMBRELL_TEST_NO_PORT", "1", 1);
  skeintest::ChildProcess app(AMBRELL_UNDER_TEST, {});
  auto status = app.waitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.output().find("Failed to find a free port for PORT1"), std::string::npos);
  EXPECT_FALSE(called("start_direct_forwarder"));
  EXPECT_FALSE(x11_->windowExists(windowTitle));
}

TEST_F(ShellWindowTest, AHostThatCannotStartIsFatalButTheForwarderWasStarted) {
  ::setenv("DISPLAY", ":1999", 1);  // no server there
  skeintest::ChildProcess app(AMBRELL_UNDER_TEST, {});
  auto status = app.waitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.output().find("error while running ambrell application"), std::string::npos);
  EXPECT_TRUE(called("start_direct_forwarder"));
}

}  // namespace
