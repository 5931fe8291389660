// The desktop's proxy settings (GSettings, org.gnome.system.proxy) as the client tests see them.
//
// Every test process that includes this keeps those settings in GSettings' keyfile backend in
// a temporary folder of its own, set before main() runs: GLib fixes the backend and the
// configuration folder at their first use, and no test may ever read or change the settings of
// the user who runs it. The values are read back with the gsettings command, a reader apart
// from the client.
#pragma once

#include "temp_folder.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace ambrell::testing {

class DesktopSettingsSandbox {
 public:
  DesktopSettingsSandbox() {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
  }

 private:
  TempFolder folder_;
};

inline const DesktopSettingsSandbox desktopSettingsSandbox;

inline constexpr const char* proxySchemas[] = {
    "org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
    "org.gnome.system.proxy.socks"};

// Every value of the proxy settings back at its default, for a test that follows another in
// the same process.
inline void resetDesktopProxy() {
  for (const char* id : proxySchemas) {
    GSettings* settings = g_settings_new(id);
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
    g_object_unref(settings);
  }
  g_settings_sync();
}

// Proxy values by the name "key" (org.gnome.system.proxy) or "child.key" (its children http,
// https, socks), each in gsettings' own notation: 'manual', 49999, ['localhost', '::1'].
using DesktopValues = std::map<std::string, std::string>;

// The values that `like` names, read now with `gsettings list-recursively`.
inline DesktopValues readDesktopProxy(const DesktopValues& like) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen("gsettings list-recursively org.gnome.system.proxy 2>&1", "r"), pclose);
  std::string output;
  char buffer[4096];
  for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, n);
  }
  DesktopValues all;
  std::istringstream lines(output);
  for (std::string schema, key, value; lines >> schema >> key && std::getline(lines, value);) {
    const std::string child = schema.substr(std::string(proxySchemas[0]).size());
    all[child.empty() ? key : child.substr(1) + "." + key] = value.substr(1);
  }
  DesktopValues found;
  for (const auto& [name, unused] : like) {
    const auto value = all.find(name);
    found[name] = value == all.end() ? "(not read: " + output + ")" : value->second;
  }
  return found;
}

// The bypass list that a switch-on writes, as the desktop lists it.
inline const std::string desktopBypassList =
    "['localhost', '127.0.0.1', '10.0.0.0/8', '172.0.0.0/8', '192.0.0.0/8', '127.0.0.0/8', "
    "'::1']";

// What a switch-on to 127.0.0.1 and `port` leaves.
inline DesktopValues switchedOnTo(const std::string& port) {
  return {{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"},
          {"http.port", port},  {"https.host", "'127.0.0.1'"},
          {"https.port", port}, {"socks.host", "'127.0.0.1'"},
          {"socks.port", port}, {"ignore-hosts", desktopBypassList}};
}

// What a switch-off leaves: no server, the proxy mode "none" (the bypass list is not touched).
inline const DesktopValues switchedOff = {
    {"mode", "'none'"},  {"http.host", "''"},  {"http.port", "8080"}, {"https.host", "''"},
    {"https.port", "0"}, {"socks.host", "''"}, {"socks.port", "0"}};

// What nothing has touched.
inline const DesktopValues untouched = {{"mode", "'none'"},
                                        {"http.host", "''"},
                                        {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}};

}  // namespace ambrell::testing
