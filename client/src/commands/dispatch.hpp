// The client's process-wide values (the two local ports and the proxy URL of the service
// requests, each found once at its first use), the machine identifier, and the command
// handler with the page commands' bodies.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ambrell {

// The result of trying to listen on one port of 127.0.0.1.
using PortProbe = std::function<boost::system::error_code(std::uint16_t port)>;

// Decimal text of the first port from `start` up to 65535 on which 127.0.0.1 accepts a TCP
// listener. A port in use is passed over; any other failure ends the search with its error;
// "No free port found" (client_errc::no_free_port) when every port up to 65535 is in use.
// The port is not held afterwards.
boost::system::result<std::string> find_free_port(std::uint16_t start);
boost::system::result<std::string> find_free_port(std::uint16_t start, const PortProbe& probe);

// The port of the direct forwarder that carries the service requests, from 39999 up.
const boost::system::result<std::string>& API_PORT();
// The port of the chained forwarder, from 49999 up. A failed search is not repeated: every
// later use gets the same error.
const boost::system::result<std::string>& LINK_PORT();
// "http://127.0.0.1:" and API_PORT: the proxy of the service requests.
const boost::system::result<std::string>& API_PROXY_URL();

// What is written when a port cannot be found.
inline constexpr const char* freePortFailureMessage = "Failed to find a free port for PORT1";

// ---- Service settings, machine identifier and the page commands ----

// The service's addresses and the sign-in's bearer token, from the build settings.
struct ServiceSettings {
  std::string apiBaseUrl;
  std::string ipExtractUrl;
  std::string loginBearerToken;
};
ServiceSettings service_settings();
// Points every later request at another service; tests use a local one.
void override_service_settings_for_testing(ServiceSettings settings);

// The hardware address of the first adapter that has one, as "00:1A:2B:3C:4D:5E"; empty when
// none has; an error when the adapter list cannot be read.
boost::system::result<std::string> get_uuid();

// The address-extraction URL for a package's extraction token and a region (empty: any).
std::string extraction_url(std::string_view mealtoken, std::string_view area);

// The window a command came from, as far as the commands need it.
class CommandWindow {
 public:
  virtual ~CommandWindow() = default;
  // Sets the inner size in physical pixels; false when the host fails.
  virtual bool set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
};

// One command call of a page, as the web-view host hands it over: the promise is settled
// through exactly one of resolve and reject.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  CommandWindow* window = nullptr;
  std::function<void(const nlohmann::json&)> resolve;
  std::function<void(const nlohmann::json&)> reject;
};

// Runs the named command to completion and settles the call's promise before it returns.
void invoke_handler(const CommandCall& call);

// The command bodies.
std::string login(std::string_view username, std::string_view password);
std::string dongtailist(std::string_view token);
std::string whitelist(std::string_view token);
std::string whitelist_save(std::string_view token, std::string_view ips);
std::string lianjie(std::string_view mealtoken, std::string_view area);
void exit_system();
void set_window_size(std::int32_t width, std::int32_t height, CommandWindow* window);

}  // namespace ambrell
