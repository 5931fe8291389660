#include "local/forwarders.hpp"

#include "local/errors.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

namespace ambrell {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

constexpr std::string_view loopbackHost = "127.0.0.1";

std::mutex operationsMutex;
bool exiting = false;  // guarded by operationsMutex

// Installed next to the client; an unknown own folder leaves the bare name at the root.
fs::path forwarderPath() {
  std::string path = platform::ownFolder().string();
  path += fs::path::preferred_separator;
  path += platform::forwarderFileName;
  return path;
}

bool isForwarderImage(const fs::path& image) {
  const std::string name = image.filename().string();
#ifdef _WIN32
  return std::equal(name.begin(), name.end(), platform::forwarderFileName.begin(),
                    platform::forwarderFileName.end(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
#else
  return name == platform::forwarderFileName;
#endif
}

void applyLocalProxyLocked(std::string_view host, std::string_view port) {
  ProxyState state;
  if (!host.empty()) state = std::string(host) + ":" + std::string(port);
  (void)write_inet_proxy_settings(state);
}

boost::system::result<std::uint32_t> startForwarderLocked(const std::vector<std::string>& args) {
  auto started = platform::startDetachedProcess(forwarderPath(), args);
  if (!started)
    std::cerr << "Failed to start the child process: " << started.error().message() << "\n";
  return started;
}

// Ends the process listed as listening on the port, when it is a forwarder. false when the
// kill could not be run at all, which ends the stop.
bool endListener(std::uint32_t processId) {
  const platform::ProcessImage image = platform::processImage(processId);
  // A process that is gone is still handed to the kill, which then reports the failure, as
  // for a forwarder listed twice (IPv4 and IPv6) whose first listing already ended it.
  if (image.state == platform::ProcessImage::State::unknown ||
      (image.state == platform::ProcessImage::State::running && !isForwarderImage(image.path))) {
    std::cerr << "Process with PID " << processId << " is not " << platform::forwarderFileName
              << "; left running\n";
    return true;
  }
  const auto killed = platform::killProcess(processId);
  if (!killed) {
    std::cerr << "Failed to execute command: " << killed.error().message() << "\n";
    return false;
  }
  if (*killed) {
    std::cout << "Process with PID " << processId << " is terminated successfully.\n" << std::flush;
  } else {
    std::cerr << "Failed to terminate process with PID " << processId << "\n";
  }
  return true;
}

}  // namespace

void apply_local_proxy(std::string_view host, std::string_view port) {
  std::lock_guard lock(operationsMutex);
  applyLocalProxyLocked(host, port);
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

void start_direct_forwarder(std::string_view port) {
  std::lock_guard lock(operationsMutex);
  if (exiting) return;
  (void)startForwarderLocked({"-L", std::string(loopbackHost) + ":" + std::string(port)});
}

bool is_valid_upstream_address(std::string_view ip, std::string_view port) {
  const bool ipValid = !ip.empty() && std::all_of(ip.begin(), ip.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
  if (!ipValid || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

boost::system::result<std::string> start_upstream_forwarder(std::string_view user,
                                                            std::string_view password,
                                                            std::string_view ip,
                                                            std::string_view port,
                                                            std::string_view local_port) {
  if (!is_valid_upstream_address(ip, port)) return make_error_code(client_errc::address_refused);
  std::lock_guard lock(operationsMutex);
  if (exiting) return make_error_code(client_errc::exiting);
  applyLocalProxyLocked(loopbackHost, local_port);
  const std::string chainNode = "socks://" + std::string(user) + ":" + std::string(password) + "@" +
                                std::string(ip) + ":" + std::string(port);
  const auto started = startForwarderLocked(
      {"-L", std::string(loopbackHost) + ":" + std::string(local_port), "-F", chainNode});
  if (!started) {
    // Programs following the system proxy would meet a closed port.
    applyLocalProxyLocked({}, {});
    return started.error();
  }
  return std::string("success");
}

void stop_forwarder(std::string_view port) {
  std::lock_guard lock(operationsMutex);
  applyLocalProxyLocked({}, {});
  const auto owners = platform::listeningPortOwners(port);
  if (!owners) {
    std::cerr << "Failed to execute command: " << owners.error().message() << "\n";
    return;
  }
  for (const std::uint32_t processId : *owners) {
    if (!endListener(processId)) return;
  }
}

void begin_exit() {
  std::lock_guard lock(operationsMutex);
  exiting = true;
}

void cancel_exit_for_testing() {
  std::lock_guard lock(operationsMutex);
  exiting = false;
}

}  // namespace ambrell
