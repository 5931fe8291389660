/*
 * Writes the per-user proxy settings and clears a setting that points to a dead local port. Both
 * the ordinary switch and the clean-up end in write_inet_proxy_settings, under the lock of the
 * local operations; the key opener is a parameter there, so another store can stand in.
 */
#include "local/proxy_switch.hpp"

#include "platform/process.hpp"

namespace ambrell {

using boost::system::error_code;

void apply_local_proxy(std::string_view host, std::string_view port) {
  // The temporary lock lives until the call returns. A caller already holding it needs the other
  // overload, as the mutex is not recursive.
  apply_local_proxy(host, port, lock_local_operations());
}

void apply_local_proxy(std::string_view host, std::string_view port, const LocalOperationsLock&) {
  ProxyState state;
  if (!host.empty()) state = std::string(host) + ":" + std::string(port);
  (void)write_inet_proxy_settings(state);
}

bool switch_off_left_over_proxy() {
  // Held from the checks through the switch-off, so no forwarder start can turn the proxy on in
  // between.
  const auto lock = lock_local_operations();
  const auto enabled = platform::readInternetSetting("ProxyEnable");
  if (!enabled || *enabled != platform::SettingValue(1u)) return false;
  const auto server = platform::readInternetSetting("ProxyServer");
  if (!server || !*server) return false;
  const auto* text = std::get_if<std::string>(&**server);
  constexpr std::string_view loopbackPrefix = "127.0.0.1:";
  if (text == nullptr || !text->starts_with(loopbackPrefix)) return false;
  const std::string port = text->substr(loopbackPrefix.size());
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto listeners = platform::listeningPortOwners(port);
  // When the system cannot be asked, a forwarder may still be there: leave it alone.
  if (!listeners || !listeners->empty()) return false;
  apply_local_proxy({}, {}, lock);
  return true;
}

error_code write_inet_proxy_settings(const ProxyState& state) {
  return write_inet_proxy_settings(state, platform::openInternetSettingsKey);
}

error_code write_inet_proxy_settings(const ProxyState& state,
                                     const InternetSettingsOpener& openKey) {
  auto key = openKey();
  if (!key) return key.error();
  if (state) {
    // The server precedes the enable flag: if this write fails, ProxyEnable keeps its earlier
    // value.
    if (auto ec = (*key)->setString("ProxyServer", *state)) return ec;
    if (auto ec = (*key)->setDword("ProxyEnable", 1)) return ec;
    return (*key)->setString("ProxyOverride", proxyOverrideList);
  }
  // An absent server (a second switch-off) must not keep the proxy enabled.
  if (auto ec = (*key)->deleteValue("ProxyServer");
      ec && ec != boost::system::errc::no_such_file_or_directory) {
    return ec;
  }
  return (*key)->setDword("ProxyEnable", 0);
}

}  // namespace ambrell
