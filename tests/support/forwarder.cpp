/*
 * Starts the built binary as a child process and records whether its port accepted a connection in
 * time.
 */
#include "forwarder.hpp"

namespace skeintest {

std::string skeinletBinary() {
  return SKEINLET_BINARY;
}

Forwarder::Forwarder(const std::vector<std::string>& args, int port, const std::string& workDir)
    : process_(std::make_unique<ChildProcess>(skeinletBinary(), args, workDir)) {
  ready_ = waitListening(port);
}

}  // namespace skeintest
