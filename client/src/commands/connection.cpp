/*
 * Carries out connect, disconnect and exit on top of the forwarder operations. A connect stops the
 * old forwarder, requests addresses, and hands each entry of the reply's "data" array to the
 * forwarder start. Without a link port the request is still made and its body still answered; only
 * the stops and starts fall away.
 */
#include "commands/connection.hpp"

#include "local/forwarders.hpp"
#include "local/ports.hpp"
#include "service/form_encoding.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

namespace ambrell {
namespace {

using nlohmann::json;

// LINK_PORT, or the report that it could not be found.
const std::string* linkPortOrReport() {
  // The pointer leads into the process-wide result, so it stays valid after the return.
  const auto& port = LINK_PORT();
  if (port) return &*port;
  std::cerr << freePortFailureMessage << "\n";
  return nullptr;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, and the loop would never end.
  if (what.empty()) return;
  // The search resumes behind the inserted text: a token spelled "token" becomes "<token>", which
  // would otherwise match again forever.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string lianjie(std::string_view mealtoken, std::string_view area) {
  const std::string* linkPort = linkPortOrReport();
  if (linkPort) stop_forwarder(*linkPort);

  const std::string url = extraction_url(mealtoken, area);
  const RequestResult result = http_get(url, std::nullopt, std::nullopt);
  if (!result) {
    // The URL carries the package's extraction token: it stays out of the report.
    std::string description = result.error().description;
    // The whole URL goes first; with the token inside it already replaced, it would no longer be
    // found.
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
      // A missing or non-text member, such as a port sent as the number 1080, becomes empty; the
      // address test then refuses that entry and the loop goes on.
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

void stop_link_forwarder() {
  if (const std::string* linkPort = linkPortOrReport()) stop_forwarder(*linkPort);
}

void exit_system() {
  begin_exit();
  // A failed search for this port skips only this stop; the link forwarder is still stopped.
  if (const auto& apiPort = API_PORT()) stop_forwarder(*apiPort);
  stop_link_forwarder();
}

}  // namespace ambrell
