// STAND-IN, to be deleted when the window is linked with the client's core: placeholder
// definitions of the functions of shell_deps.hpp so that the window can be built and run on
// its own. They start nothing and know no command.
#include "shell_deps.hpp"

#include <algorithm>

namespace ambrell {

const boost::system::result<std::string>& API_PORT() {
  static const boost::system::result<std::string> port = std::string("39999");
  return port;
}

void start_direct_forwarder(std::string_view) {}

void invoke_handler(platform::CommandCall& call) {
  call.reply.reject("command " + call.name + " not found");
}

void exit_system() {}

void set_window_size(std::int32_t width, std::int32_t height, const platform::Window& window) {
  window.setInnerSize(static_cast<std::uint32_t>(std::max(0, width)),
                      static_cast<std::uint32_t>(std::max(0, height)));
}

}  // namespace ambrell
