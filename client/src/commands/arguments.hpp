// Reading a page command's named arguments: texts and 32-bit integers, in the order the
// command reads them, the first failure giving the rejection text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ambrell {

class ArgumentReader {
 public:
  ArgumentReader(std::string command, const nlohmann::json& args)
      : command_(std::move(command)), args_(args) {}

  // The text under `key`; empty once any argument has failed.
  std::string text(const char* key);
  // The 32-bit integer under `key`, written without fraction or exponent; 0 on failure.
  std::int32_t int32(const char* key);
  // The rejection text, when an argument failed.
  const std::optional<std::string>& rejection() const { return rejection_; }

 private:
  const nlohmann::json* find(const char* key);
  void fail(const char* key, const std::string& reason);

  std::string command_;
  const nlohmann::json& args_;
  std::optional<std::string> rejection_;
};

}  // namespace ambrell
