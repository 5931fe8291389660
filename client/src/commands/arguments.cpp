/*
 * Turns a command's JSON arguments into typed values and words the rejection when one cannot be
 * used. The typed readers share one path: look the key up, check the type, record a failure. Once
 * rejection_ is set, every later read returns an empty text or 0 without looking, so a caller can
 * read all its arguments in a row and test rejection() once before using them.
 */
#include "commands/arguments.hpp"

#include <limits>

namespace ambrell {

using json = nlohmann::json;

namespace {

// How a JSON value is named in a type-mismatch text.
std::string describeValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string ArgumentReader::text(const char* key) {
  const json* value = find(key);
  if (!value) return {};
  if (!value->is_string()) {
    fail(key, "invalid type: " + describeValue(*value) + ", expected a string");
    return {};
  }
  return value->get<std::string>();
}

std::int32_t ArgumentReader::int32(const char* key) {
  const json* value = find(key);
  if (!value) return 0;
  // Integers only as written without fraction or exponent, which the parser keeps apart.
  if (!value->is_number_integer()) {
    fail(key, "invalid type: " + describeValue(*value) + ", expected i32");
    return 0;
  }
  // The parser stores non-negative integers as unsigned, so these are compared unsigned first:
  // 18446744073709551615 read as a signed 64-bit value would become -1 and pass.
  const bool fits =
      value->is_number_unsigned()
          ? value->get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
          : value->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                value->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!fits) {
    fail(key, "invalid value: " + describeValue(*value) + ", expected i32");
    return 0;
  }
  return static_cast<std::int32_t>(value->get<std::int64_t>());
}

const json* ArgumentReader::find(const char* key) {
  if (rejection_) return nullptr;  // the first failure decides
  if (args_.is_object()) {
    const auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  // Arguments that are not an object end here too, reported as a missing key.
  fail(key, "command " + command_ + " missing required key " + key);
  return nullptr;
}

// Overwrites whatever is there; the first reason survives only because find returns null once
// rejection_ is set.
void ArgumentReader::fail(const char* key, const std::string& reason) {
  rejection_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

}  // namespace ambrell
