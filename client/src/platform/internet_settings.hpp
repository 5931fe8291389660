// The current user's Internet Settings: the per-user proxy values that programs following the
// system proxy read. internet_settings_win.cpp keeps them where Windows does, in the registry
// key HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings;
// internet_settings_file.cpp keeps the same typed values in a per-user file.
//
// The file stands in for the registry key on Linux. Its place is, in this order of choice:
//   $AMBRELL_INTERNET_SETTINGS                      (tests point it at a folder of their own)
//   $XDG_CONFIG_HOME/ambrell/internet-settings      (when XDG_CONFIG_HOME is an absolute path)
//   $HOME/.config/ambrell/internet-settings
// It holds one value per line, "<name> <type> <data>", with the registry's type names:
//   ProxyServer REG_SZ 127.0.0.1:49999
//   ProxyEnable REG_DWORD 1
//   ProxyOverride REG_SZ localhost;127.0.0.1;10.*;172.*;192.*
// A REG_SZ's data is the rest of the line after one blank (it may hold blanks, not line
// breaks); a REG_DWORD's data is a decimal number from 0 to 4294967295. Names hold no blanks.
// Empty lines, lines starting with "#" and lines of another form are kept as they are. A value
// is changed by writing a new file next to the old one and renaming it over, so a reader never
// sees half a file. A missing file is an empty key; the first write creates it and its folder.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
// Where the settings file is (see above); empty when no place can be named.
std::filesystem::path internetSettingsFilePath();
#endif

}  // namespace ambrell::platform
