// The output of the system's listening-port query, as the client reads it to find which
// processes to end. Input: the port text, a line feed, then the command's output.
#include "platform/netstat.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace ambrell::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view port = input.substr(0, newline == std::string_view::npos ? 0 : newline);
  std::string_view output = newline == std::string_view::npos ? input : input.substr(newline + 1);
  auto ids = listeningProcessIds(output, port);
  // Every id comes from a line that names the port and LISTENING; there are never more ids
  // than lines.
  std::size_t lines = 1;
  for (char c : output) lines += c == '\n' || c == '\r';
  if (ids.size() > lines) std::abort();
  if (!ids.empty() && output.find("LISTENING") == std::string_view::npos) std::abort();
  auto id = parseProcessId(port);
  if (id && port.empty()) std::abort();
  return 0;
}
