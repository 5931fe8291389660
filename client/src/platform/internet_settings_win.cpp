// The Internet Settings values in the current user's registry key.
#include "platform/internet_settings.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <cstring>
#include <vector>

namespace ambrell::platform {
namespace {

using boost::system::error_code;

constexpr const wchar_t* internetSettingsSubkey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Translates the one code that callers are promised in portable form; other codes stay Windows
// system errors.
error_code registryError(LONG status) {
  if (status == ERROR_FILE_NOT_FOUND) {
    return make_error_code(boost::system::errc::no_such_file_or_directory);
  }
  return {static_cast<int>(status), boost::system::system_category()};
}

// Owns the open handle and closes it exactly once, which is why copying is disabled: a copy would
// close it a second time.
class RegistryKey : public InternetSettingsKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // REG_SZ data: UTF-16 with its terminating NUL, counted in the length.
  error_code setString(std::string_view name, std::string_view text) override {
    const std::wstring data = widen(text);
    // The length is in bytes, not characters: "a:1" has three characters plus the NUL, so 8 bytes
    // with the two-byte wchar_t.
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return check(RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(data.c_str()), bytes));
  }

  error_code setDword(std::string_view name, std::uint32_t number) override {
    const DWORD data = number;
    return check(RegSetValueExW(key_, widen(name).c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&data), sizeof(data)));
  }

  error_code deleteValue(std::string_view name) override {
    return check(RegDeleteValueW(key_, widen(name).c_str()));
  }

 private:
  static error_code check(LONG status) {
    return status == ERROR_SUCCESS ? error_code() : registryError(status);
  }
  HKEY key_;
};

}  // namespace

boost::system::result<std::unique_ptr<InternetSettingsKey>> openInternetSettingsKey() {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsSubkey, 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) return registryError(status);
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<RegistryKey>(key));
}

boost::system::result<std::optional<SettingValue>> readInternetSetting(std::string_view name) {
  HKEY key = nullptr;
  // Asks only for the right to query values, so a read does not depend on write access.
  LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsSubkey, 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return registryError(status);
  const std::wstring valueName = widen(name);
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer this call only reports the type and the size in bytes. If it fails, the
  // second query is skipped and its status is judged below.
  status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (status == ERROR_SUCCESS) {
    // Here size goes in as the buffer's capacity and comes back as the bytes stored. A value that
    // grew between the two calls fails with ERROR_MORE_DATA, which is returned as an error.
    status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  // Only a missing value gets here; a missing key has already returned an error above.
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<SettingValue>();
  if (status != ERROR_SUCCESS) return registryError(status);
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, data.data(), sizeof(number));
    return std::optional<SettingValue>(static_cast<std::uint32_t>(number));
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Stored text may or may not include its terminating NUL, so the string is built from the byte
    // count and trailing NULs are then removed.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return std::optional<SettingValue>(narrow(text));
  }
  // A value of another type, or a REG_DWORD of the wrong size, reads as absent.
  return std::optional<SettingValue>();
}

}  // namespace ambrell::platform
