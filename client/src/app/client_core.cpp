// Connects the window to the client's core: page commands go to the command handler, and the
// window's own needs (ports, forwarders, exit, size) to the core's functions.
#include "app/window_deps.hpp"
#include "commands/connection.hpp"
#include "commands/dispatch.hpp"
#include "local/forwarders.hpp"
#include "local/ports.hpp"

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

}  // namespace

void invoke_handler(platform::CommandCall& call) {
  HostWindow window(call.window);
  CommandCall core{call.name, call.args, &window,
                   [&call](const nlohmann::json& value) { call.reply.resolve(value); },
                   [&call](const nlohmann::json& value) { call.reply.reject(value); }};
  invoke_handler(core);
}

void set_window_size(std::int32_t width, std::int32_t height, const platform::Window& window) {
  HostWindow host(window);
  set_window_size(width, height, &host);
}

}  // namespace ambrell
