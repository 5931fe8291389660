// The Internet Settings values in the desktop's per-user proxy settings, GSettings schema
// org.gnome.system.proxy (how each value maps: internet_settings.hpp).
#include "platform/internet_settings.hpp"

#include "platform/text.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace ambrell::platform {
namespace {

using boost::system::error_code;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

constexpr const char* proxySchema = "org.gnome.system.proxy";
// The children that carry a server, in the order a read names them.
constexpr std::array<const char*, 3> serverSchemes = {"http", "https", "socks"};
// The desktop's own spelling of the loopback addresses, as its default ignore-hosts has them.
constexpr std::array<const char*, 2> loopbackBypassEntries = {"127.0.0.0/8", "::1"};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsHandle = std::unique_ptr<GSettings, ObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Whether the schema is installed with every key used here. GSettings ends the process when
// asked for a schema or a key that it does not know, so nothing is opened without this test.
bool schemaHasKeys(const std::string& id, std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
  if (schema == nullptr) return false;
  bool complete = true;
  for (const char* key : keys) complete = complete && g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  return complete;
}

std::string serverSchema(const char* scheme) {
  return std::string(proxySchema) + "." + scheme;
}

// The proxy schema and its server children, opened together.
struct DesktopProxySettings {
  SettingsHandle proxy;
  std::array<SettingsHandle, serverSchemes.size()> servers;
};

boost::system::result<DesktopProxySettings> openDesktopProxySettings() {
  bool installed = schemaHasKeys(proxySchema, {"mode", "ignore-hosts"});
  for (const char* scheme : serverSchemes) {
    installed = installed && schemaHasKeys(serverSchema(scheme), {"host", "port"});
  }
  if (!installed) return make_error_code(errc::no_such_file_or_directory);
  DesktopProxySettings settings;
  settings.proxy.reset(g_settings_new(proxySchema));
  for (std::size_t i = 0; i < serverSchemes.size(); ++i) {
    settings.servers[i].reset(g_settings_new(serverSchema(serverSchemes[i]).c_str()));
  }
  return settings;
}

std::string textOf(GSettings* settings, const char* key) {
  const GText text(g_settings_get_string(settings, key));
  return text ? text.get() : "";
}

error_code refusedUnless(gboolean written) {
  return written ? error_code() : make_error_code(errc::permission_denied);
}

struct ServerAddress {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6 address]:port", the port from 1 to 65535.
std::optional<ServerAddress> parseServer(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  // A name or IPv4 address, or an IPv6 address in brackets: nothing else is a host.
  std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    allowed = "abcdefABCDEF0123456789:.";
  }
  if (host.find_first_not_of(allowed) != std::string_view::npos) return std::nullopt;
  int port = 0;
  const char* end = portText.data() + portText.size();
  const auto parsed = std::from_chars(portText.data(), end, port);
  if (parsed.ec != std::errc() || parsed.ptr != end || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return ServerAddress{std::string(host), port};
}

// "host:port" of a child that names a host, with an IPv6 host in brackets.
std::optional<std::string> serverText(GSettings* server) {
  const std::string host = textOf(server, "host");
  const int port = g_settings_get_int(server, "port");
  if (host.empty() || port < 1 || port > 65535) return std::nullopt;
  const bool bracketed = host.find(':') != std::string::npos;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> readServer(const DesktopProxySettings& settings) {
  std::array<std::optional<std::string>, serverSchemes.size()> servers;
  for (std::size_t i = 0; i < serverSchemes.size(); ++i) {
    servers[i] = serverText(settings.servers[i].get());
  }
  // http and https through one server: the form that names it once, for every scheme.
  if (servers[0] && servers[0] == servers[1]) return servers[0];
  std::string perScheme;
  for (std::size_t i = 0; i < serverSchemes.size(); ++i) {
    if (!servers[i]) continue;
    if (!perScheme.empty()) perScheme += ';';
    perScheme += std::string(serverSchemes[i]) + "=" + *servers[i];
  }
  if (perScheme.empty()) return std::nullopt;
  return perScheme;
}

std::string readBypassList(GSettings* proxy) {
  gchar** entries = g_settings_get_strv(proxy, "ignore-hosts");
  std::string list;
  for (gchar** entry = entries; entry && *entry; ++entry) {
    if (!list.empty()) list += ';';
    list += *entry;
  }
  g_strfreev(entries);
  return list;
}

// "10.*" or "192.168.*": the leading octets of an IPv4 range as "10.0.0.0/8" names it.
std::optional<std::string> octetRange(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  entry.remove_suffix(2);
  std::array<unsigned, 4> octets{};
  std::size_t count = 0;
  for (const std::string_view octet : splitAndTrim(entry, '.')) {
    const char* end = octet.data() + octet.size();
    const auto parsed = std::from_chars(octet.data(), end, octets[count]);
    if (count == 3 || parsed.ec != std::errc() || parsed.ptr != end || octets[count] > 255) {
      return std::nullopt;
    }
    ++count;
  }
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]) + "/" +
         std::to_string(8 * count);
}

class DesktopProxyKey : public InternetSettingsKey {
 public:
  explicit DesktopProxyKey(DesktopProxySettings settings) : settings_(std::move(settings)) {}
  // Closing the key hands every change to the backend, so that other programs see it.
  ~DesktopProxyKey() override { g_settings_sync(); }
  DesktopProxyKey(const DesktopProxyKey&) = delete;
  DesktopProxyKey& operator=(const DesktopProxyKey&) = delete;

  error_code setString(std::string_view name, std::string_view text) override {
    if (name == "ProxyServer") return setServer(text);
    if (name == "ProxyOverride") return setBypassList(text);
    return make_error_code(errc::not_supported);
  }

  error_code setDword(std::string_view name, std::uint32_t number) override {
    if (name != "ProxyEnable") return make_error_code(errc::not_supported);
    GSettings* proxy = settings_.proxy.get();
    if (number != 0) return refusedUnless(g_settings_set_string(proxy, "mode", "manual"));
    // Windows keeps an automatic configuration in values of its own, which turning
    // ProxyEnable off leaves alone; here one key carries both, so an automatic one stays.
    if (textOf(proxy, "mode") == "auto") return {};
    return refusedUnless(g_settings_set_string(proxy, "mode", "none"));
  }

  error_code deleteValue(std::string_view name) override {
    if (name != "ProxyServer") return make_error_code(errc::not_supported);
    if (!readServer(settings_)) return make_error_code(errc::no_such_file_or_directory);
    for (const SettingsHandle& server : settings_.servers) {
      for (const char* key : {"host", "port"}) {
        if (!g_settings_is_writable(server.get(), key)) {
          return make_error_code(errc::permission_denied);
        }
        g_settings_reset(server.get(), key);
      }
    }
    return {};
  }

 private:
  error_code setServer(std::string_view text) {
    const auto address = parseServer(text);
    if (!address) return make_error_code(errc::invalid_argument);
    for (const SettingsHandle& server : settings_.servers) {
      if (auto ec =
              refusedUnless(g_settings_set_string(server.get(), "host", address->host.c_str()))) {
        return ec;
      }
      if (auto ec = refusedUnless(g_settings_set_int(server.get(), "port", address->port))) {
        return ec;
      }
    }
    return {};
  }

  error_code setBypassList(std::string_view text) {
    std::vector<std::string> entries = desktopBypassEntries(text);
    // Programs that follow these settings through GLib's resolver bypass only what is listed:
    // without them a request to ::1 or 127.0.0.2 would reach the proxy's machine instead of
    // this one.
    for (const char* loopback : loopbackBypassEntries) {
      if (std::find(entries.begin(), entries.end(), loopback) == entries.end()) {
        entries.emplace_back(loopback);
      }
    }
    std::vector<const gchar*> pointers;
    for (const std::string& entry : entries) pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
    return refusedUnless(
        g_settings_set_strv(settings_.proxy.get(), "ignore-hosts", pointers.data()));
  }

  DesktopProxySettings settings_;
};

}  // namespace

std::vector<std::string> desktopBypassEntries(std::string_view bypassList) {
  std::vector<std::string> entries;
  for (const std::string_view entry : splitAndTrim(bypassList, ';')) {
    if (entry.empty()) continue;
    if (entry == "<local>") {
      entries.insert(entries.end(), {"localhost", "127.0.0.0/8", "::1"});
    } else if (auto range = octetRange(entry)) {
      entries.push_back(std::move(*range));
    } else {
      entries.emplace_back(entry);
    }
  }
  return entries;
}

boost::system::result<std::unique_ptr<InternetSettingsKey>> openInternetSettingsKey() {
  auto settings = openDesktopProxySettings();
  if (!settings) return settings.error();
  return std::unique_ptr<InternetSettingsKey>(
      std::make_unique<DesktopProxyKey>(std::move(*settings)));
}

boost::system::result<std::optional<SettingValue>> readInternetSetting(std::string_view name) {
  auto settings = openDesktopProxySettings();
  if (!settings) return settings.error();
  if (name == "ProxyEnable") {
    const bool manual = textOf(settings->proxy.get(), "mode") == "manual";
    return std::optional<SettingValue>(std::uint32_t{manual ? 1u : 0u});
  }
  if (name == "ProxyServer") {
    auto server = readServer(*settings);
    if (!server) return std::optional<SettingValue>();
    return std::optional<SettingValue>(std::move(*server));
  }
  if (name == "ProxyOverride") {
    return std::optional<SettingValue>(readBypassList(settings->proxy.get()));
  }
  return std::optional<SettingValue>();
}

}  // namespace ambrell::platform
