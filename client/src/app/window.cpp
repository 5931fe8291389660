#include "app/window.hpp"

#include "app/assets.hpp"
#include "local/ports.hpp"
#include "service/settings.hpp"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrell {

namespace {

constexpr const char* applicationIdentifier = "com.quorvel.dev";
constexpr const char* exitTitle = "系统提示";
constexpr const char* exitQuestion = "确定要退出么？";

std::string mimeTypeOf(std::string_view path) {
  const auto* asset = find_packaged_asset(packaged_assets(), path);
  return asset ? std::string(asset->mimeType) : std::string();
}

// Two clients of one user would share LINK_PORT and the system proxy, and each one's connect
// and disconnect would undo the other's; so a second start ends before it touches either.
// false when this start has to end.
bool claimTheOnlyClient() {
  const auto claim = platform::claim_single_instance(applicationIdentifier);
  if (!claim) {
    // Locking the user out of the client for a runtime folder it cannot use would be worse.
    std::cerr << "Cannot check for another running ambrell: " << claim.error().message()
              << std::endl;
    return true;
  }
  if (*claim == platform::InstanceClaim::alreadyRunning) {
    std::cerr << "ambrell is already running for this user; only one client can run at a time"
              << std::endl;
    return false;
  }
  return true;
}

// The threads that ask the exit question. The program waits for them before it ends, so that
// a Yes never races the end of the process and the destruction of its static objects.
class ExitQuestions {
 public:
  ExitQuestions() = default;
  ExitQuestions(const ExitQuestions&) = delete;
  ExitQuestions& operator=(const ExitQuestions&) = delete;
  ~ExitQuestions() { waitForAll(); }

  void ask(std::function<void()> question) {
    std::lock_guard lock(mutex_);
    joinAnswered();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([question = std::move(question), answered] {
                          question();
                          *answered = true;
                        }),
                        answered});
  }

  void waitForAll() {
    std::vector<Question> questions;
    {
      std::lock_guard lock(mutex_);
      questions.swap(threads_);
    }
    for (Question& question : questions) question.thread.join();
  }

 private:
  struct Question {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> answered;
  };

  // A window closed and kept many times leaves no finished thread behind.
  void joinAnswered() {
    std::erase_if(threads_, [](Question& question) {
      if (!*question.answered) return false;
      question.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Question> threads_;
};

ExitQuestions& exitQuestions() {
  static ExitQuestions questions;
  return questions;
}

}  // namespace

platform::AppSettings application_settings() {
  platform::AppSettings settings;
  settings.productName = "ambrell";
  settings.version = "2.0.1";
  settings.identifier = applicationIdentifier;
  settings.linkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  settings.iconPng = read_packaged_asset(program_icon_assets(), "/icon.png").value_or("");

  platform::WindowSettings window;
  window.label = std::string(mainWindowLabel);
  window.title = "quorvel代理IP-动态软件";
  window.startPage = "index.html";
  window.width = 380;
  window.height = 680;
  window.resizable = false;
  window.decorated = true;
  window.visible = true;
  window.focused = true;
  window.pageSettings = page_service_settings();
  settings.windows.push_back(window);
  return settings;
}

std::optional<platform::Asset> serve_packaged_asset(std::string_view path) {
  auto content = read_packaged_asset(packaged_assets(), path);
  if (!content) return std::nullopt;
  return platform::Asset{mimeTypeOf(path), std::move(*content)};
}

int client_main(const WindowCallbacks& client) {
  if (!claimTheOnlyClient()) return 1;
  // Only now is it sure that no other client of this user owns that setting.
  if (client.switch_off_left_over_proxy) client.switch_off_left_over_proxy();
  // The port search runs here, before anything else exists.
  const auto& apiPort = client.api_port();
  if (!apiPort) {
    std::cerr << freePortFailureMessage << std::endl;
    return 1;
  }
  client.start_direct_forwarder(*apiPort);

  auto built = platform::App::build(
      application_settings(), serve_packaged_asset,
      [&client](platform::App& app) { return setup_hook(app, client.exit_system); },
      client.invoke_handler);
  if (!built.app) {
    // The direct forwarder ends with this process, as every forwarder it started.
    std::cerr << "error while running ambrell application: " << built.error << std::endl;
    return 1;
  }
  // A logout or a kill asks the same as "Yes" in the exit question: the forwarders must not
  // outlive the client, nor the system proxy point at them.
  built.app->stopOnTerminationSignals(client.exit_system);
  built.app->run();
  exitQuestions().waitForAll();
  return 0;
}

std::optional<std::string> setup_hook(platform::App& app, std::function<void()> exit_system) {
  return setup_main_window(app, std::move(exit_system));
}

std::optional<std::string> setup_main_window(platform::App& app,
                                             std::function<void()> exit_system) {
  auto window = app.getWindow(mainWindowLabel);
  if (!window) return "no window labelled " + std::string(mainWindowLabel);
  window->onWindowEvent(
      [handle = *window, exit_system = std::move(exit_system)](platform::WindowEvent& event) {
        handle_window_event(handle, event, exit_system);
      });
  return std::nullopt;
}

void handle_window_event(const platform::Window& window, platform::WindowEvent& event,
                         const std::function<void()>& exit_system) {
  if (event.kind() != platform::WindowEventKind::closeRequested) return;
  event.preventClose();
  // The answer may take long; the event loop keeps serving the pages meanwhile.
  exitQuestions().ask([window, exit_system] { confirm_exit(window, exit_system); });
}

void confirm_exit(platform::Window window, std::function<void()> exit_system) {
  const auto answer = window.askYesNo(exitTitle, exitQuestion, platform::DialogLevel::info);
  if (answer != platform::DialogAnswer::yes) return;
  // Stopping the forwarders writes the desktop's proxy settings, and some settings stores take
  // no locks and reload themselves on the event loop's thread: so the exit runs there too.
  // Once the loop has ended nothing else runs, and the exit is made here.
  if (window.runOnLoopThread(exit_system)) exit_system();
  if (auto error = window.close()) {
    std::cerr << "failed to close the window: " << error.message() << std::endl;
  }
}

}  // namespace ambrell
