#include "commands/dispatch.hpp"

#include "commands/arguments.hpp"

#include "local/errors.hpp"
#include "platform/adapters.hpp"
#include "local/forwarders.hpp"
#include "service/http_client.hpp"
#include "build_settings.hpp"
#include "service/form_encoding.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>

namespace ambrell {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Listens on 127.0.0.1:port for a moment. No address reuse: a port that something else
// listens on (or that lingers in TIME_WAIT) must count as in use.
error_code probeLoopbackPort(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  return ec;
}

boost::system::result<std::string> init_api_port() {
  return find_free_port(39999);
}
boost::system::result<std::string> init_link_port() {
  return find_free_port(49999);
}

boost::system::result<std::string> init_api_proxy_url() {
  const auto& port = API_PORT();
  if (!port) return port.error();
  return "http://127.0.0.1:" + *port;
}

}  // namespace

boost::system::result<std::string> find_free_port(std::uint16_t start) {
  return find_free_port(start, probeLoopbackPort);
}

boost::system::result<std::string> find_free_port(std::uint16_t start, const PortProbe& probe) {
  for (std::uint32_t port = start; port <= 65535; ++port) {
    const error_code ec = probe(static_cast<std::uint16_t>(port));
    if (!ec) return std::to_string(port);
    if (ec != boost::system::errc::address_in_use) return ec;
  }
  return make_error_code(client_errc::no_free_port);
}

// Function-local statics: the first caller computes, a concurrent one waits for it.
const boost::system::result<std::string>& API_PORT() {
  static const auto port = init_api_port();
  return port;
}

const boost::system::result<std::string>& LINK_PORT() {
  static const auto port = init_link_port();
  return port;
}

const boost::system::result<std::string>& API_PROXY_URL() {
  static const auto url = init_api_proxy_url();
  return url;
}

}  // namespace ambrell

// ---- Service settings, machine identifier and the page commands ----

namespace ambrell {
namespace {

using nlohmann::json;

std::mutex serviceSettingsMutex;
ServiceSettings currentServiceSettings{build::apiBaseUrl, build::ipExtractUrl,
                                       build::loginBearerToken};

constexpr std::string_view fallbackHello = "Hello!";
constexpr std::string_view fallbackHelloComma = "Hello, !";

// The account requests' reply: the body whatever its status, or the command's fallback text.
std::string replyOrFallback(const RequestResult& result, std::string_view fallback) {
  if (result) return *result;
  std::cerr << "An error occurred: " << result.error().description << "\n";
  return std::string(fallback);
}

// The proxy of every account request; start-up has ended the program when it has none.
std::optional<std::string> accountProxy() {
  const auto& url = API_PROXY_URL();
  if (!url) return std::nullopt;
  return *url;
}

std::string machineIdentifierOrExit() {
  auto uuid = get_uuid();
  if (!uuid) {
    std::cerr << "Failed to read the network adapters: " << uuid.error().message() << "\n";
    std::exit(EXIT_FAILURE);
  }
  return *uuid;
}

HeaderMap jsonHeaders(std::string authorization) {
  return {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
}

// LINK_PORT, or the report that it could not be found.
const std::string* linkPortOrReport() {
  const auto& port = LINK_PORT();
  if (port) return &*port;
  std::cerr << freePortFailureMessage << "\n";
  return nullptr;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Runs `body` when the arguments were read, and settles the promise either way.
template <typename Body>
void settle(const CommandCall& call, const ArgumentReader& args, Body&& body) {
  if (args.rejection()) {
    call.reject(json(*args.rejection()));
    return;
  }
  call.resolve(body());
}

}  // namespace

ServiceSettings service_settings() {
  std::lock_guard lock(serviceSettingsMutex);
  return currentServiceSettings;
}

void override_service_settings_for_testing(ServiceSettings settings) {
  std::lock_guard lock(serviceSettingsMutex);
  currentServiceSettings = std::move(settings);
}

boost::system::result<std::string> get_uuid() {
  auto addresses = platform::adapterPhysicalAddresses();
  if (!addresses) return addresses.error();
  return platform::machineIdentifier(*addresses);
}

std::string extraction_url(std::string_view mealtoken, std::string_view area) {
  return service_settings().ipExtractUrl + "?token=" + form_urlencode_component(mealtoken) +
         "&limit=1&type=1&split=0&data_format=json&showTimeEnd=true&area=" +
         form_urlencode_component(area);
}

std::string login(std::string_view username, std::string_view password) {
  const std::string uuid = machineIdentifierOrExit();
  const ServiceSettings settings = service_settings();
  const FormMap form{{"username", std::string(username)},
                     {"password", std::string(password)},
                     {"uuid", uuid},
                     {"isforce", "1"},
                     {"type", "1"},
                     {"name", ""}};
  return replyOrFallback(
      http_post(settings.apiBaseUrl + "sign/login", form,
                jsonHeaders("Bearer " + settings.loginBearerToken), accountProxy()),
      fallbackHello);
}

std::string dongtailist(std::string_view token) {
  const std::string uuid = machineIdentifierOrExit();
  return replyOrFallback(http_get(service_settings().apiBaseUrl + "/member/dongtai/list",
                                  jsonHeaders(std::string(token) + "." + uuid), accountProxy()),
                         fallbackHello);
}

std::string whitelist(std::string_view token) {
  return replyOrFallback(http_get(service_settings().apiBaseUrl + "/member/dongtai/whitelist",
                                  jsonHeaders(std::string(token)), accountProxy()),
                         fallbackHelloComma);
}

std::string whitelist_save(std::string_view token, std::string_view ips) {
  const std::string url = service_settings().apiBaseUrl + "/member/dongtai/whitelist_save";
  std::cout << url << std::flush;
  return replyOrFallback(http_post(url, FormMap{{"ips", std::string(ips)}},
                                   jsonHeaders(std::string(token)), accountProxy()),
                         fallbackHelloComma);
}

std::string lianjie(std::string_view mealtoken, std::string_view area) {
  const std::string* linkPort = linkPortOrReport();
  if (linkPort) stop_forwarder(*linkPort);

  const std::string url = extraction_url(mealtoken, area);
  const RequestResult result = http_get(url, std::nullopt, std::nullopt);
  if (!result) {
    // The URL carries the package's extraction token: it stays out of the report.
    std::string description = result.error().description;
    replaceAll(description, url, "<extraction URL>");
    replaceAll(description, form_urlencode_component(mealtoken), "<token>");
    if (!mealtoken.empty()) replaceAll(description, mealtoken, "<token>");
    std::cerr << "An error occurred: " << description << "\n";
    return {};
  }
  const json reply = json::parse(*result, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return {};
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
    for (const json& entry : reply["data"]) {
      auto textMember = [&entry](const char* name) {
        if (!entry.is_object()) return std::string();
        const auto it = entry.find(name);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string ip = textMember("ip");
      const std::string port = textMember("port");
      if (linkPort) {
        (void)start_upstream_forwarder("", "", ip, port, *linkPort);
      } else if (is_valid_upstream_address(ip, port)) {
        std::cerr << freePortFailureMessage << "\n";
      }
    }
  }
  return *result;
}

void exit_system() {
  begin_exit();
  if (const auto& apiPort = API_PORT()) stop_forwarder(*apiPort);
  if (const std::string* linkPort = linkPortOrReport()) stop_forwarder(*linkPort);
}

void set_window_size(std::int32_t width, std::int32_t height, CommandWindow* window) {
  const auto physical = [](std::int32_t value) {
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
  };
  if (!window || !window->set_inner_size(physical(width), physical(height))) {
    std::cerr << "Failed to set the window size\n";
    std::exit(EXIT_FAILURE);
  }
}

void invoke_handler(const CommandCall& call) {
  ArgumentReader args(call.name, call.args);
  const std::string& name = call.name;
  if (name == "login") {
    const std::string username = args.text("username");
    const std::string password = args.text("password");
    settle(call, args, [&] { return json(login(username, password)); });
  } else if (name == "dongtailist") {
    const std::string token = args.text("token");
    settle(call, args, [&] { return json(dongtailist(token)); });
  } else if (name == "whitelist") {
    const std::string token = args.text("token");
    settle(call, args, [&] { return json(whitelist(token)); });
  } else if (name == "whitelist_save") {
    const std::string token = args.text("token");
    const std::string ips = args.text("ips");
    settle(call, args, [&] { return json(whitelist_save(token, ips)); });
  } else if (name == "lianjie") {
    const std::string mealtoken = args.text("mealtoken");
    const std::string area = args.text("area");
    settle(call, args, [&] { return json(lianjie(mealtoken, area)); });
  } else if (name == "duankai") {
    settle(call, args, [&] {
      if (const std::string* linkPort = linkPortOrReport()) stop_forwarder(*linkPort);
      return json("success");
    });
  } else if (name == "exit_system") {
    settle(call, args, [&] {
      exit_system();
      return json(nullptr);
    });
  } else if (name == "set_window_size") {
    const std::int32_t width = args.int32("width");
    const std::int32_t height = args.int32("height");
    settle(call, args, [&] {
      set_window_size(width, height, call.window);
      return json(nullptr);
    });
  } else {
    call.reject(json("command " + name + " not found"));
  }
}

}  // namespace ambrell
