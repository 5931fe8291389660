// The client's frame: start-up, the one window, its close request and the exit confirmation.
#pragma once

#include "platform/webview.hpp"

#include <boost/system/result.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrell {

// What the window's start-up and exit need of the rest of the client. The program hands in
// the client's own functions (client_core.hpp); the window's tests hand in stand-ins.
struct WindowCallbacks {
  // The port of the direct forwarder; found at its first use.
  std::function<const boost::system::result<std::string>&()> api_port;
  // Starts the forwarder without a chain on 127.0.0.1:port; failures go to standard error.
  std::function<void(std::string_view port)> start_direct_forwarder;
  // Answers one command of a page through the call's reply channel before it returns.
  platform::CommandHandler invoke_handler;
  // Stops the forwarders on API_PORT and LINK_PORT, each stop switching the system proxy off.
  std::function<void()> exit_system;
  // Switches off a system proxy that a client which ended without its exit left pointing at a
  // forwarder that is gone; run at start, before the window.
  std::function<void()> switch_off_left_over_proxy;
};

inline constexpr std::string_view mainWindowLabel = "ambrell";

// The fixed settings the host receives: product, the main window, the link-opening pattern.
platform::AppSettings application_settings();

// A packaged page or library by its absolute path, decompressed.
std::optional<platform::Asset> serve_packaged_asset(std::string_view path);

// Start-up in its order (the claim of the user's one running client, the API port, the direct
// forwarder, the application) and then the event loop; returns the program's exit status when
// the window has gone, or at once when another client of the user runs.
int client_main(const WindowCallbacks& client);

// Called by the host once the main window exists; nothing when it went well. `exit_system`
// is what a Yes to the exit question runs.
std::optional<std::string> setup_hook(platform::App& app, std::function<void()> exit_system);
std::optional<std::string> setup_main_window(platform::App& app, std::function<void()> exit_system);

// Refuses every close request and asks on a thread of its own whether to exit.
void handle_window_event(const platform::Window& window, platform::WindowEvent& event,
                         const std::function<void()>& exit_system);

// Asks "确定要退出么？"; on Yes runs `exit_system` on the event loop's thread, which stops the
// forwarders, and closes the window, which ends the program. Runs on its own thread, which the
// program waits for before it ends.
void confirm_exit(platform::Window window, std::function<void()> exit_system);

}  // namespace ambrell
