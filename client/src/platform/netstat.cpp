/*
 * Picks process ids out of a socket listing: a line holding both the port mark and LISTENING hands
 * its last field to parseProcessId. Lines whose last field is no number are skipped, and repeated
 * ids are kept.
 */
#include "platform/netstat.hpp"

#include "platform/text.hpp"

#include <string>

namespace ambrell::platform {

std::optional<std::uint32_t> parseProcessId(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the 64-bit value from wrapping, however long the field is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> listeningProcessIds(std::string_view output, std::string_view portText) {
  // The lines and fields below are views into this string, so it must stay alive throughout the
  // loop.
  const std::string text = decodeUtf8Lossy(output);
  const std::string portMark = ":" + std::string(portText);
  std::vector<std::uint32_t> ids;
  for (const std::string_view line : splitLines(text)) {
    if (line.find(portMark) == std::string_view::npos) continue;
    if (line.find("LISTENING") == std::string_view::npos) continue;
    const auto fields = splitAtWhitespace(line);
    if (fields.empty()) continue;
    if (const auto id = parseProcessId(fields.back())) ids.push_back(*id);
  }
  return ids;
}

}  // namespace ambrell::platform
