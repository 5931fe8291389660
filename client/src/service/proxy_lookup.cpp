/*
 * Finds the proxy for a request, or none for a direct connection. system_proxy_for asks the
 * environment first, and a variable found there wins outright; only without one does it read the
 * Internet Settings, and only when they are enabled. The bypass list therefore applies to the
 * settings' proxy alone, with its entries tried as a wildcard pattern and then as an address
 * range. Nothing is cached here, so each call reads the configuration anew.
 */
#include "service/proxy_lookup.hpp"

#include "platform/internet_settings.hpp"
#include "platform/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace ambrell {
namespace {

// Tries the name as given, then in upper case. An empty variable counts as unset, so an empty
// http_proxy still lets HTTP_PROXY answer.
std::optional<std::string> environmentValue(const std::string& name) {
  for (const std::string& variant :
       {name, [&] {
          std::string upper = name;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }()}) {
    if (const char* value = std::getenv(variant.c_str()); value && *value) return value;
  }
  return std::nullopt;
}

// Glob match with "*" for any run of characters, case-insensitive.
bool matchesPattern(std::string_view pattern, std::string_view text) {
  // `star` is the position of the last "*" met, and `resume` the place in the text where its run
  // currently ends.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the text cannot use up the wildcard.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                         std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" takes one more character and matching restarts behind it. For
      // "*.lan" and "a.b.lan", the "." at index 1 matches but "l" does not match "b", so the run
      // grows until the "." at index 3 fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so anything left in the pattern besides stars means no match.
  return p == pattern.size();
}

// Whether `host` is an address inside `range`, an address and a prefix length ("127.0.0.0/8",
// "fe80::/10") as the desktop's proxy settings list them.
bool inAddressRange(std::string_view range, std::string_view host) {
  namespace ip = boost::asio::ip;
  const auto slash = range.find('/');
  // An entry without a prefix length has already been compared as a pattern by bypassesProxy.
  if (slash == std::string_view::npos) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  // This only parses and never looks a name up, so a host name is in no range even if it resolves
  // to an address inside it.
  const ip::address address = ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) {
    // Parsing fails for an IPv6 range, so an IPv4 host never matches one; the branch below does
    // the reverse.
    const ip::network_v4 network = ip::make_network_v4(std::string(range), ec);
    return !ec && ip::network_v4(address.to_v4(), network.prefix_length()).canonical() ==
                      network.canonical();
  }
  const ip::network_v6 network = ip::make_network_v6(std::string(range), ec);
  return !ec && ip::network_v6(address.to_v6(), network.prefix_length()).canonical() ==
                    network.canonical();
}

bool bypassesProxy(std::string_view host, std::string_view proxyOverride) {
  for (const std::string_view entry : splitAndTrim(proxyOverride, ';')) {
    if (entry.empty()) continue;
    if (entry == "<local>") {
      // The colon test keeps IPv6 addresses such as "::1", which have no dot, from passing as
      // local names.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) {
        return true;
      }
      continue;
    }
    if (matchesPattern(entry, host) || inAddressRange(entry, host)) return true;
  }
  return false;
}

// The result has two layers, and both must hold something before the variant inside is reached. A
// value that is not text counts as empty.
std::string settingText(std::string_view name) {
  const auto value = platform::readInternetSetting(name);
  if (!value || !*value) return {};
  if (const auto* text = std::get_if<std::string>(&**value)) return *text;
  return {};
}

// Only a nonzero 32-bit number enables the proxy; a missing value or one of another type leaves it
// off.
bool proxyEnabled() {
  const auto value = platform::readInternetSetting("ProxyEnable");
  if (!value || !*value) return false;
  const auto* number = std::get_if<std::uint32_t>(&**value);
  return number && *number != 0;
}

}  // namespace

std::optional<std::string> proxy_from_environment(std::string_view scheme) {
  if (auto proxy = environmentValue(ascii_lower_case(scheme) + "_proxy")) return proxy;
  return environmentValue("all_proxy");
}

// With "http=a:80;https=b:81" a request over https gets "b:81", while a scheme not listed gets
// none.
std::optional<std::string> proxy_from_internet_settings(std::string_view scheme,
                                                        std::string_view host,
                                                        std::string_view proxyServer,
                                                        std::string_view proxyOverride) {
  proxyServer = trim_ascii_whitespace(proxyServer);
  if (proxyServer.empty() || bypassesProxy(host, proxyOverride)) return std::nullopt;
  if (proxyServer.find('=') == std::string_view::npos) return std::string(proxyServer);
  for (const std::string_view entry : splitAndTrim(proxyServer, ';')) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    if (ascii_lower_case(trim_ascii_whitespace(entry.substr(0, equals))) ==
        ascii_lower_case(scheme)) {
      const std::string_view server = trim_ascii_whitespace(entry.substr(equals + 1));
      // An entry without a server is passed over, so a later one for the same scheme can still
      // answer.
      if (!server.empty()) return std::string(server);
    }
  }
  return std::nullopt;
}

std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host) {
  if (auto proxy = proxy_from_environment(scheme)) return proxy;
  if (!proxyEnabled()) return std::nullopt;
  return proxy_from_internet_settings(scheme, host, settingText("ProxyServer"),
                                      settingText("ProxyOverride"));
}

}  // namespace ambrell
