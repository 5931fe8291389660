// The web-view host: one application whose windows show the packaged pages. The client asks of
// it only what it needs (build, look up a window, close it, resize it, ask Yes or No, deliver
// its events and its pages' commands), so that another backend can take its place; this one is
// WebKitGTK.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrell::platform {

namespace detail {
struct WindowState;
struct ReplyState;
class Host;
}  // namespace detail

// One packaged file as the web view receives it.
struct Asset {
  std::string mimeType;
  std::string content;
};
// The file at an absolute path ("/index.html"), or nothing when there is none.
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

struct WindowSettings {
  std::string label;
  std::string title;
  std::string startPage;  // a packaged path such as "index.html"
  int width = 800;        // inner size in logical pixels
  int height = 600;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  // Given to the pages as the page API object's `service` member (addresses they link to).
  nlohmann::json pageSettings = nlohmann::json::object();
};

struct AppSettings {
  std::string productName;
  std::string version;
  std::string identifier;  // names the folder of the pages' web storage
  std::vector<WindowSettings> windows;
  std::string linkPattern;  // "_blank" links matching it open in the system's handler
  std::string iconPng;      // the windows' icon, PNG data
};

enum class DialogLevel { info, warning, error };
enum class DialogAnswer { yes, no };

enum class WindowEventKind { closeRequested, destroyed, other };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only a close request can be refused; the window then stays.
  void preventClose() { closePrevented_ = true; }
  bool closePrevented() const { return closePrevented_; }

 private:
  WindowEventKind kind_;
  bool closePrevented_ = false;
};

// A handle of one window. Copies are cheap and every operation may be used from any thread;
// the host carries it out on the event-loop thread.
class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

  const std::string& label() const;

  // Registers the one listener of the window's events; it runs on the event-loop thread.
  void onWindowEvent(std::function<void(WindowEvent&)> listener) const;

  // Closes the window without raising a close request. Fails when the event loop has ended.
  boost::system::error_code close() const;

  // Sets the inner size in physical pixels; waits for the event-loop thread when called from
  // another one.
  boost::system::error_code setInnerSize(std::uint32_t width, std::uint32_t height) const;

  // Runs `work` on the event-loop thread (at once when called there) and waits until it has
  // run. Fails, without running it, when the event loop ends first.
  boost::system::error_code runOnLoopThread(std::function<void()> work) const;

  // Shows a modal Yes/No dialog over this window and waits for the answer. Must not be called
  // on the event-loop thread (which has to keep running the dialog); a dialog that cannot be
  // shown answers No.
  DialogAnswer askYesNo(std::string_view title, std::string_view text, DialogLevel level) const;

 private:
  std::shared_ptr<detail::WindowState> state_;
};

// Settles the promise of one page command exactly once. A channel dropped without an answer
// rejects the promise, so that no page waits forever.
class ReplyChannel {
 public:
  explicit ReplyChannel(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplyChannel(ReplyChannel&&) = default;
  ReplyChannel& operator=(ReplyChannel&&) = default;
  ~ReplyChannel();

  void resolve(const nlohmann::json& value);
  void reject(const nlohmann::json& value);
  bool settled() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// One command that a page called: its name, its arguments as the page gave them (an empty
// object when it gave none), the window it came from, and where its answer goes.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  Window window;
  ReplyChannel reply;
};

class App;
// Nothing when the setup succeeded, else the reason it failed.
using SetupHook = std::function<std::optional<std::string>(App&)>;
using CommandHandler = std::function<void(CommandCall&)>;

struct BuildResult;

class App {
 public:
  // Creates the windows of the settings, starts loading their start pages and then calls
  // `setup`. On failure the result holds the host's or the setup's error text and no app.
  static BuildResult build(AppSettings settings, AssetSource assets, SetupHook setup,
                           CommandHandler commands);
  ~App();

  std::optional<Window> getWindow(std::string_view label) const;

  // Runs the event loop on the calling thread until the last window has closed.
  void run();

  // From now on a request to end the program from outside it (SIGTERM, as at a logout, SIGINT
  // or SIGHUP) runs `stop` once on the event loop and then closes every window, so that run()
  // returns. Nothing runs inside the signal handler itself.
  void stopOnTerminationSignals(std::function<void()> stop);

 private:
  explicit App(std::unique_ptr<detail::Host> host);
  std::unique_ptr<detail::Host> host_;
};

struct BuildResult {
  std::unique_ptr<App> app;
  std::string error;
};

// Whether `url` may be handed to the system's handler: the link-opening pattern is matched
// only against addresses of the four schemes a page can send out.
bool is_outside_link(std::string_view url);
bool matches_link_pattern(std::string_view pattern, std::string_view url);

// Hands `url` to the system's default handler without a shell; false when it cannot start.
bool open_in_system_handler(std::string_view url);

// Whether this process is the one instance of an application that its user runs.
enum class InstanceClaim {
  first,           // it is; the claim holds until the process ends, however it ends
  alreadyRunning,  // another process is, and has been asked to bring its windows to the front
};

// Claims the current user's one instance of the application `identifier`, before anything of
// the application starts. The first instance's App brings its windows to the front whenever a
// later start asks. An error when the claim can be neither made nor checked.
boost::system::result<InstanceClaim> claim_single_instance(std::string_view identifier);

}  // namespace ambrell::platform
