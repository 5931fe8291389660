// The client's core as the window's tests see it: every call is written, one JSON object a
// line, to the file named by AMBRELL_TEST_RECORD, and a few commands answer the test pages.
#include "app/window_deps.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace ambrell {

namespace {

// Gives the window fixed answers and leaves a trace of what it asked for. The port, forwarder,
// exit and "record" calls go through writeRecord, which opens the file anew for each entry and
// holds a lock, so lines from several threads do not mix. Without AMBRELL_TEST_RECORD nothing is
// written, but the answers stay the same.
void writeRecord(const nlohmann::json& entry) {
  static std::mutex mutex;
  const char* path = std::getenv("AMBRELL_TEST_RECORD");
  if (!path) return;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app) << entry.dump() << std::endl;
}

}  // namespace

const boost::system::result<std::string>& API_PORT() {
  // The environment is read on the first call only; later calls return the same result but are
  // still recorded.
  static const boost::system::result<std::string> port =
      std::getenv("AMBRELL_TEST_NO_PORT")
          ? boost::system::result<std::string>(make_error_code(boost::system::errc::address_in_use))
          : boost::system::result<std::string>(std::string("39999"));
  writeRecord({{"call", "API_PORT"}});
  return port;
}

nlohmann::json page_service_settings() {
  return {{"siteUrl", "https://site.test"},
          {"ipLookupUrl", "https://ip.test"},
          {"supportChatUrl", "https://chat.test"}};
}

void start_direct_forwarder(std::string_view port) {
  writeRecord({{"call", "start_direct_forwarder"}, {"port", port}});
}

void invoke_handler(platform::CommandCall& call) {
  if (call.name == "record") {
    writeRecord({{"call", "record"}, {"args", call.args}});
    return call.reply.resolve(nullptr);
  }
  if (call.name == "echo") return call.reply.resolve(call.args.dump());
  // Neither resolves nor rejects, which leaves the caller to deal with a missing reply.
  if (call.name == "silent") return;
  if (call.name == "throw") throw std::runtime_error("the command broke");
  call.reply.reject("command " + call.name + " not found");
}

void exit_system() {
  writeRecord({{"call", "exit_system"}});
}

void set_window_size(std::int32_t width, std::int32_t height, const platform::Window& window) {
  // Negative sizes become 0; cast directly, -1 would turn into 4294967295.
  window.setInnerSize(static_cast<std::uint32_t>(std::max(0, width)),
                      static_cast<std::uint32_t>(std::max(0, height)));
}

}  // namespace ambrell
