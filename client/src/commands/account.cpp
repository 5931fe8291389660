/*
 * Sends the account commands to the service over HTTP and hands back text for the page. Each
 * command builds its address and headers from the current service settings, sends the request
 * through the account proxy and passes the result to one shared helper. Callers get a string in
 * either case, so a failed request shows only as a fixed text and a line on standard error.
 */
#include "commands/account.hpp"

#include "local/machine_id.hpp"
#include "local/ports.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

#include <cstdlib>
#include <iostream>
#include <optional>

namespace ambrell {
namespace {

// The fallback of login and dongtailist; the two whitelist commands return the other text.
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

// A failure ends the whole process, so commands that need the identifier fetch it before they send
// anything.
std::string machineIdentifierOrExit() {
  auto uuid = get_uuid();
  if (!uuid) {
    std::cerr << "Failed to read the network adapters: " << uuid.error().message() << "\n";
    std::exit(EXIT_FAILURE);
  }
  return *uuid;
}

// The value is sent as given: login adds the "Bearer " prefix itself, the other commands pass
// their token without one.
HeaderMap jsonHeaders(std::string authorization) {
  return {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
}

}  // namespace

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
  // The identifier is joined to the token with a dot, so token "abc" and identifier "X1" send
  // "abc.X1"; the whitelist commands send the token alone.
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

}  // namespace ambrell
