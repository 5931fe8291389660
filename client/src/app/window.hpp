// The client's frame: start-up, the one window, its close request and the exit confirmation.
#pragma once

#include "platform/webview.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ambrell {

inline constexpr std::string_view mainWindowLabel = "ambrell";

// The fixed settings the host receives: product, the main window, the link-opening pattern.
platform::AppSettings application_settings();

// A packaged page or library by its absolute path, decompressed.
std::optional<platform::Asset> serve_packaged_asset(std::string_view path);

// Start-up in its order (the claim of the user's one running client, the API port, the direct
// forwarder, the application) and then the event loop; returns the program's exit status when
// the window has gone, or at once when another client of the user runs.
int client_main();

// Called by the host once the main window exists; nothing when it went well.
std::optional<std::string> setup_hook(platform::App& app);
std::optional<std::string> setup_main_window(platform::App& app);

// Refuses every close request and asks on a thread of its own whether to exit.
void handle_window_event(const platform::Window& window, platform::WindowEvent& event);

// Asks "确定要退出么？"; on Yes stops the forwarders and closes the window, which ends the
// program. Runs on its own thread.
void confirm_exit(platform::Window window);

}  // namespace ambrell
