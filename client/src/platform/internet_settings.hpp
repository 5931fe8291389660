// The current user's Internet Settings: the per-user proxy values that programs following the
// system proxy read. internet_settings_win.cpp keeps them where Windows does, in the registry
// key HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
//
// internet_settings_gsettings.cpp keeps them where Linux desktops do, in the per-user GSettings
// schema org.gnome.system.proxy that GNOME and most GTK desktops, Chromium-based browsers and
// Firefox (set to use the system proxy) follow. Three values are known there:
//   ProxyEnable    REG_DWORD  mode: 1 reads and writes "manual"; 0 writes "none" but leaves
//                             "auto" (a configuration URL, which Windows keeps apart from
//                             ProxyEnable) as it is; every mode other than "manual" reads as 0
//   ProxyServer    REG_SZ     "host:port" written as the host and port of the http, https and
//                             socks children; read back as "host:port" when http and https
//                             agree, else as "http=host:port;https=host:port;socks=host:port"
//                             with the children that name a host; absent when none does.
//                             Deleting it resets the host and port of the three children.
//   ProxyOverride  REG_SZ     ignore-hosts, one entry per item of the ";" list, in the forms
//                             the desktop understands: "<local>" becomes localhost, 127.0.0.0/8
//                             and ::1, and leading octets with a "*" ("10.*", "192.168.*")
//                             become address ranges ("10.0.0.0/8", "192.168.0.0/16");
//                             127.0.0.0/8 and ::1 are added when the list lacks them, so that
//                             loopback requests always stay on this machine
// Any other name is refused (errc::not_supported) when written and absent when read. When the
// schema is not installed the key cannot be opened (errc::no_such_file_or_directory).
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrell::platform {

// A value of the key: REG_SZ text (UTF-8 here) or REG_DWORD number.
using SettingValue = std::variant<std::string, std::uint32_t>;

// The key opened for writing; each call changes one value. The key closes when destroyed.
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;
  virtual boost::system::error_code setString(std::string_view name, std::string_view text) = 0;
  virtual boost::system::error_code setDword(std::string_view name, std::uint32_t number) = 0;
  // Deleting a value that is not there fails with errc::no_such_file_or_directory.
  virtual boost::system::error_code deleteValue(std::string_view name) = 0;
};

// Opens the existing key for writing; an error when it is missing or access is refused.
boost::system::result<std::unique_ptr<InternetSettingsKey>> openInternetSettingsKey();

// Reads one value; none when the value is absent. An error when the key cannot be read.
boost::system::result<std::optional<SettingValue>> readInternetSetting(std::string_view name);

#ifndef _WIN32
// The ignore-hosts entries that stand for a ";" list of bypass entries (see above).
std::vector<std::string> desktopBypassEntries(std::string_view bypassList);
#endif

}  // namespace ambrell::platform
