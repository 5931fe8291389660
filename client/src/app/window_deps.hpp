// What the window's start-up and exit need from the rest of the client: the local ports, the
// forwarder processes and the command handler.
#pragma once

#include "platform/webview.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ambrell {

// The port of the direct forwarder; found at its first use.
const boost::system::result<std::string>& API_PORT();

// Starts the forwarder without a chain on 127.0.0.1:port; failures go to standard error.
void start_direct_forwarder(std::string_view port);

// Answers one command of a page through the call's reply channel before it returns.
void invoke_handler(platform::CommandCall& call);

// Stops the forwarders on API_PORT and LINK_PORT, each stop switching the system proxy off.
void exit_system();

// The service's addresses that the pages link to: siteUrl, ipLookupUrl, supportChatUrl.
nlohmann::json page_service_settings();

// Sets the window's inner size in physical pixels; negative values count as 0.
void set_window_size(std::int32_t width, std::int32_t height, const platform::Window& window);

}  // namespace ambrell
