#include "local/proxy_switch.hpp"

namespace ambrell {

using boost::system::error_code;

void apply_local_proxy(std::string_view host, std::string_view port) {
  apply_local_proxy(host, port, lock_local_operations());
}

void apply_local_proxy(std::string_view host, std::string_view port, const LocalOperationsLock&) {
  ProxyState state;
  if (!host.empty()) state = std::string(host) + ":" + std::string(port);
  (void)write_inet_proxy_settings(state);
}

error_code write_inet_proxy_settings(const ProxyState& state) {
  return write_inet_proxy_settings(state, platform::openInternetSettingsKey);
}

error_code write_inet_proxy_settings(const ProxyState& state,
                                     const InternetSettingsOpener& openKey) {
  auto key = openKey();
  if (!key) return key.error();
  if (state) {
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
