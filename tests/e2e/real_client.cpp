#include "real_client.hpp"

#include "fonts.hpp"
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

namespace {

// A field's border: one grey line, not the panel's white nor a glyph's dark.
bool isBorderGrey(Rgb c) {
  return std::abs(c.r - c.g) <= 2 && std::abs(c.g - c.b) <= 2 && c.r >= 180 && c.r <= 248;
}

// Whether row `y` from `from` to `to` is one line of a border's grey.
bool isBorderLine(const Picture& shot, int y, int from, int to) {
  const auto first = shot.at({from, y});
  return first && isBorderGrey(*first) && shot.all({from, y, to, y}, showing(*first));
}

bool isPanel(Rgb c) {
  return c.r >= 250 && c.g >= 250 && c.b >= 250;
}

// The box of a field whose top and bottom borders are the lines `top` and `bottom`: as wide as
// its top border runs.
std::optional<Box> fieldBetween(const Picture& shot, int top, int bottom, int x) {
  const auto border = shot.at({x, top});
  if (!border || bottom - top < 24 || bottom - top > 60) return std::nullopt;
  const auto across = shot.rowRunThrough({x, top}, showing(*border));
  if (!across || across->length() < 100) return std::nullopt;
  return Box{across->first, top, across->last, bottom};
}

// The agreement's box: the first thing from the left in the row below the sign-in button, a
// square whose top edge is one straight line of one colour (grey while unticked, green once
// ticked), which no glyph of the row's text is.
std::optional<Box> agreementBoxBelow(const Picture& shot, const Box& button) {
  const Box row{button.left - 20, button.bottom + 1, button.right + 20, button.bottom + 36};
  const auto marked = [](Rgb c) { return !isPanel(c); };
  std::optional<int> left;
  for (int x = row.left; x <= row.right && !left; ++x) {
    if (shot.any({x, row.top, x, row.bottom}, marked)) left = x;
  }
  if (!left) return std::nullopt;
  const auto edge = shot.extentIn({*left, row.top, *left + 3, row.bottom}, marked);
  if (!edge) return std::nullopt;
  const int size = edge->height();
  if (size < 12 || size > 26) return std::nullopt;
  const Box box{*left, edge->top, *left + size - 1, edge->bottom};
  const auto topEdge = shot.at({box.left + 3, box.top});
  if (!topEdge || !shot.all({box.left + 3, box.top, box.right - 3, box.top}, showing(*topEdge))) {
    return std::nullopt;
  }
  return box;
}

}  // namespace

std::optional<SignInForm> findSignInForm(const Picture& shot) {
  SignInForm form;
  // The button, down a column left of its caption, below the top of the white panel.
  const int buttonColumn = 100;
  const auto isButton = showing(colour::signInButton);
  const auto top = shot.firstRow(buttonColumn, place::signInPanel.y, shot.height() - 1, isButton);
  if (!top) return std::nullopt;
  const auto down = shot.columnRunThrough({buttonColumn, *top}, isButton);
  const auto across = shot.rowRunThrough({buttonColumn, *top + 2}, isButton);
  if (!down || !across || down->length() < 24 || across->length() < 150) return std::nullopt;
  form.button = {across->first, down->first, across->last, down->last};

  // The fields' borders, upwards from the button, looked for right of where typed text runs.
  const int from = form.button.centre().x, to = form.button.right - 30;
  std::vector<int> lines;
  for (int y = form.button.top - 1; y >= place::signInPanel.y && lines.size() < 4; --y) {
    if (isBorderLine(shot, y, from, to) && (lines.empty() || lines.back() != y + 1)) {
      lines.push_back(y);
    }
  }
  if (lines.size() < 4) return std::nullopt;
  const auto password = fieldBetween(shot, lines[1], lines[0], from);
  const auto username = fieldBetween(shot, lines[3], lines[2], from);
  const auto agreement = agreementBoxBelow(shot, form.button);
  if (!password || !username || !agreement) return std::nullopt;
  form.password = *password;
  form.username = *username;
  form.agreement = *agreement;
  return form;
}

// Inside the box, clear of its border and of the tick drawn in its middle.
bool isTicked(const Picture& shot, const Box& agreement) {
  return shot.passes({agreement.left + 3, agreement.top + 3}, isGreen);
}

bool isUnticked(const Picture& shot, const Box& agreement) {
  return shot.passes({agreement.left + 3, agreement.top + 3}, showing(colour::panel));
}

bool hasFocus(const Picture& shot, const Box& field) {
  return shot.passes({field.centre().x, field.top}, showing(colour::focusedBorder));
}

bool showsSelection(const Picture& shot, const Box& field) {
  return shot.any({field.left + 1, field.top + 1, field.right - 1, field.bottom - 1},
                  showing(colour::selection));
}

// The header's dark band between the slogan and the white panel, which a toast in the middle
// of the window covers.
bool showsNoSignInToast(const Picture& shot) {
  const int x = place::signInPanel.x;
  const auto panelTop = shot.firstRow(x, place::signInPanel.y - 40, place::signInPanel.y, isLight);
  if (!panelTop) return false;
  const auto lightest = shot.lightestIn({0, *panelTop - 32, shot.width() - 1, *panelTop - 3});
  return lightest && *lightest < 60;
}

std::vector<ActionButton> findActionButtons(const Picture& shot) {
  // The buttons' row lies below the form, in the band between the form and the status lines.
  const auto isButton = showingAnyOf({colour::button, colour::dangerButton});
  std::optional<int> top;
  for (int y = 250; y < 450 && !top; ++y) {
    if (!shot.runsInRow(y, 0, shot.width() - 1, isButton, 40).empty()) top = y;
  }
  if (!top) return {};
  // Above the captions, where a toast over the buttons shows first.
  const int face = *top + 4;
  std::vector<ActionButton> buttons;
  for (const auto& run : shot.runsInRow(face, 0, shot.width() - 1, isButton, 40)) {
    const auto colourOfRun = *shot.at({run.first, face});
    const bool danger = shows(colourOfRun, colour::dangerButton);
    const Rgb own = danger ? colour::dangerButton : colour::button;
    // Whole, down the edge left of its caption: nothing lies over any part of it.
    const auto down = shot.columnRunThrough({run.first + 3, face}, showing(own));
    if (!down || down->first != *top || down->length() < 30) return {};
    if (!shot.all({run.first, face, run.last, face}, showing(own))) return {};
    buttons.push_back({{run.first, down->first, run.last, down->last}, danger});
  }
  return buttons;
}

std::optional<Point> connectButton(const Picture& shot) {
  if (viewOf(shot) != View::mainDisconnected) return std::nullopt;
  return findActionButtons(shot).front().box.centre();
}

std::optional<Point> disconnectButton(const Picture& shot) {
  if (viewOf(shot) != View::mainConnected) return std::nullopt;
  return findActionButtons(shot).back().box.centre();
}

std::vector<Box> findTabCaptions(const Picture& shot) {
  // The tab bar's captions: glyphs in the band at the top, told from the bar's lines (a run
  // across a tab) and grouped by the gaps between the tabs.
  const int bandBottom = 60;
  const auto isGlyph = [](Rgb c) { return std::min({c.r, c.g, c.b}) < 200; };
  std::vector<bool> glyphColumn(shot.width(), false);
  std::optional<Span> rows;
  for (int y = 0; y < bandBottom; ++y) {
    const auto runs = shot.runsInRow(y, 0, shot.width() - 1, isGlyph);
    const bool line =
        std::any_of(runs.begin(), runs.end(), [](const Span& run) { return run.length() >= 40; });
    if (line) continue;
    for (const auto& run : runs) {
      for (int x = run.first; x <= run.last; ++x) glyphColumn[x] = true;
      if (!rows) rows = Span{y, y};
      rows->last = y;
    }
  }
  std::vector<Box> captions;
  constexpr int gapBetweenTabs = 12;
  for (int x = 0; x < shot.width(); ++x) {
    if (!glyphColumn[x]) continue;
    if (!captions.empty() && x - captions.back().right <= gapBetweenTabs) {
      captions.back().right = x;
    } else {
      captions.push_back({x, rows->first, x, rows->last});
    }
  }
  return captions;
}

std::optional<Box> findAutoSwitch(const Picture& shot) {
  // The form's last row, above the buttons; its switch starts where the form's fields start.
  const auto buttons = findActionButtons(shot);
  const int bottom = buttons.empty() ? 320 : buttons.front().box.top - 10;
  const auto track = showingAnyOf({colour::checked, colour::switchOff});
  const auto extent = shot.extentIn({110, bottom - 60, 220, bottom}, track);
  if (!extent || extent->width() < 30 || extent->width() > 70 || extent->height() < 14 ||
      extent->height() > 32) {
    return std::nullopt;
  }
  return extent;
}

// The track shows beside the knob: on its left once the switch is on, on its right while off.
bool isOn(const Picture& shot, const Box& switchBox) {
  return shot.passes({switchBox.left + 3, switchBox.centre().y}, showing(colour::checked));
}

bool isOff(const Picture& shot, const Box& switchBox) {
  return shot.passes({switchBox.right - 3, switchBox.centre().y}, showing(colour::switchOff));
}

std::optional<Box> findPackageButton(const Picture& shot) {
  // The form's first button: the first border line right of the labels, below the tabs; its
  // bottom border is the next line down, looked for clear of the title.
  const auto isBorder = showing(colour::switchOff);  // a plain button's border is that grey
  for (int y = 60; y < 120; ++y) {
    const auto runs = shot.runsInRow(y, 110, shot.width() - 1, isBorder, 30);
    if (runs.empty()) continue;
    const Span top = runs.front();
    const auto bottom = shot.firstRow(top.first + 3, y + 2, y + 60, isBorder);
    if (!bottom || *bottom - y < 16) return std::nullopt;
    return Box{top.first + 2, y + 2, top.last - 2, *bottom - 2};
  }
  return std::nullopt;
}

int whitelistLines(const Picture& shot) {
  // The text area: the white box below the band at the top of the tab, its borders looked for
  // right of where the addresses run.
  const int x = shot.width() - 40;
  const auto top = shot.firstRow(x, 60, 200, isBorderGrey);
  if (!top) return 0;
  const auto bottom = shot.firstRow(x, *top + 1, shot.height() - 1, isBorderGrey);
  if (!bottom) return 0;
  int lines = 0;
  bool inLine = false;
  for (int y = *top + 1; y < *bottom; ++y) {
    const auto darkest = shot.darkestIn({5, y, x - 10, y});
    const bool text = darkest && *darkest < 80;
    if (text && !inLine) ++lines;
    inLine = text;
  }
  return lines;
}

View viewOf(const Picture& shot) {
  const auto top = shot.at(place::pageTop);
  if (!top) return View::other;
  if (isDark(*top)) {
    // The page's script draws the form: the page is ready for the user once it shows.
    return shot.passes(place::signInPanel, isLight) && findSignInForm(shot) ? View::signIn
                                                                            : View::other;
  }
  if (!isLight(*top)) return View::other;
  const auto buttons = findActionButtons(shot);
  if (buttons.size() == 2 && !buttons[0].danger && buttons[1].danger) return View::mainConnected;
  if (buttons.size() == 1 && !buttons[0].danger) return View::mainDisconnected;
  // The package list's first choice, ticked, at the left below the tab's notice.
  if (buttons.empty() && shot.any({0, 106, 60, 200}, showing(colour::checked))) {
    return View::packages;
  }
  return View::other;
}

bool showsPackages(const Picture& shot) {
  if (viewOf(shot) != View::mainDisconnected) return false;
  const auto button = findPackageButton(shot);
  const auto title = button ? shot.darkestIn(*button) : std::nullopt;
  return title && *title < 160;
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
  // The pages lay out with fonts of the test's own, the same on every machine.
  std::string fontProblem;
  SKEIN_REQUIRE_PEER(skeintest::usePrivateFonts(dir_ / "fonts", fontProblem), fontProblem);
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

bool RealClientTest::clickWhen(const Finder& find, std::chrono::milliseconds limit) {
  std::optional<Point> target;
  if (!waitForShot([&](const Picture& shot) { return (target = find(shot)).has_value(); }, "",
                   limit)) {
    return false;
  }
  click(*target);
  return true;
}

bool RealClientTest::clickTab(Tab tab, const std::function<bool(const Picture&)>& ready,
                              std::chrono::milliseconds limit) {
  return clickWhen(
      [&](const Picture& shot) -> std::optional<Point> {
        if (!ready(shot)) return std::nullopt;
        const auto captions = findTabCaptions(shot);
        if (captions.size() != 4) return std::nullopt;
        return captions[static_cast<std::size_t>(tab)].centre();
      },
      limit);
}

void RealClientTest::typeInto(Field which, const std::string& text) {
  const auto fieldOf = [which](const Picture& shot) -> std::optional<Box> {
    const auto form = viewOf(shot) == View::signIn ? findSignInForm(shot) : std::nullopt;
    if (!form) return std::nullopt;
    return which == Field::username ? form->username : form->password;
  };
  ASSERT_TRUE(clickWhen([&](const Picture& shot) -> std::optional<Point> {
    const auto field = fieldOf(shot);
    if (!field) return std::nullopt;
    return field->centre();
  })) << "the sign-in form never showed";
  ASSERT_TRUE(waitForShot(
      [&](const Picture& shot) {
        const auto field = fieldOf(shot);
        return field && hasFocus(shot, *field);
      },
      ""))
      << "the field took no focus";
  const auto typed = skeintest::runToEnd("xdotool", {"type", "--delay", "40", text}, 20s);
  ASSERT_EQ(typed.status, 0) << typed.output;
  ASSERT_TRUE(x11_->pressKeys(window_, "ctrl+a"));
  ASSERT_TRUE(waitForShot(
      [&](const Picture& shot) {
        const auto field = fieldOf(shot);
        return field && showsSelection(shot, *field);
      },
      ""))
      << "the typed text never showed";
}

void RealClientTest::signIn(const std::string& username, const std::string& password,
                            const std::string& screenshotName) {
  typeInto(Field::username, username);
  typeInto(Field::password, password);
  EXPECT_TRUE(clickWhen([](const Picture& shot) -> std::optional<Point> {
    const auto form = viewOf(shot) == View::signIn ? findSignInForm(shot) : std::nullopt;
    if (!form) return std::nullopt;
    return form->agreement.centre();
  }));
  EXPECT_TRUE(waitForShot(
      [](const Picture& shot) {
        const auto form = findSignInForm(shot);
        return form && isTicked(shot, form->agreement);
      },
      screenshotName))
      << "the agreement is not ticked";
  EXPECT_TRUE(clickWhen([](const Picture& shot) -> std::optional<Point> {
    const auto form = viewOf(shot) == View::signIn ? findSignInForm(shot) : std::nullopt;
    if (!form) return std::nullopt;
    return form->button.centre();
  }));
}

fs::path RealClientTest::keepScreenshot(const std::string& name) {
  const fs::path shot =
      name.empty() ? latestScreenshot() : fs::path(SKEIN_SOURCE_DIR) / "artifacts" / name;
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(x11_->screenshot(window_, shot.string())) << shot;
  if (auto picture = Picture::load(shot)) latest_ = std::move(*picture);
  return shot;
}

bool RealClientTest::takeScreenshot() {
  if (!x11_->screenshot(window_, latestScreenshot().string())) return false;
  auto picture = Picture::load(latestScreenshot());
  if (!picture) return false;
  latest_ = std::move(*picture);
  return true;
}

bool RealClientTest::waitForShot(const std::function<bool(const Picture&)>& seen,
                                 const std::string& name, std::chrono::milliseconds limit) {
  const bool found = waitFor([&] { return takeScreenshot() && seen(latest_); }, limit);
  if (!name.empty()) {
    const fs::path kept = fs::path(SKEIN_SOURCE_DIR) / "artifacts" / name;
    fs::create_directories(kept.parent_path());
    std::error_code ec;
    fs::copy_file(latestScreenshot(), kept, fs::copy_options::overwrite_existing, ec);
  }
  return found;
}

bool RealClientTest::waitForView(View view, const std::string& name,
                                 std::chrono::milliseconds limit) {
  return waitForShot([view](const Picture& shot) { return viewOf(shot) == view; }, name, limit);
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
