// Connects the window to the client's core: page commands go to the command handler, and the
// window's own needs (the API port, the direct forwarder, the exit) to the core's functions.
#include "app/client_core.hpp"

#include "commands/connection.hpp"
#include "commands/dispatch.hpp"
#include "local/forwarders.hpp"
#include "local/ports.hpp"
#include "local/proxy_switch.hpp"

namespace ambrell {

namespace {

class HostWindow final : public CommandWindow {
 public:
  explicit HostWindow(platform::Window window) : window_(std::move(window)) {}
  bool set_inner_size(std::uint32_t width, std::uint32_t height) override {
    return !window_.setInnerSize(width, height);
  }

 private:
  platform::Window window_;
};

void invokeFromHost(platform::CommandCall& call) {
  HostWindow window(call.window);
  CommandCall core{call.name, call.args, &window,
                   [&call](const nlohmann::json& value) { call.reply.resolve(value); },
                   [&call](const nlohmann::json& value) { call.reply.reject(value); }};
  invoke_handler(core);
}

}  // namespace

WindowCallbacks client_core() {
  return {API_PORT, start_direct_forwarder, invokeFromHost, exit_system,
          [] { (void)switch_off_left_over_proxy(); }};
}

}  // namespace ambrell
