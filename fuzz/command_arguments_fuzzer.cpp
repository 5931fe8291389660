// The named arguments that a page sends with a command, read as the dispatcher reads them.
// Input: one byte choosing the command's argument list, then the JSON text of the arguments.
#include "commands/arguments.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using ambrell::ArgumentReader;

namespace {

struct Shape {
  const char* command;
  const char* keys[2];
  bool integers;
};

constexpr Shape shapes[] = {
    {"login", {"username", "password"}, false},
    {"whitelist_save", {"token", "ips"}, false},
    {"lianjie", {"mealtoken", "area"}, false},
    {"set_window_size", {"width", "height"}, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Shape& shape = shapes[data[0] % std::size(shapes)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) args = nlohmann::json(std::string(text));

  ArgumentReader reader(shape.command, args);
  for (const char* key : shape.keys) {
    if (shape.integers) {
      std::int32_t value = reader.int32(key);
      if (reader.rejection() && value != 0) std::abort();
    } else {
      std::string value = reader.text(key);
      if (reader.rejection() && !value.empty()) std::abort();
    }
  }
  if (const auto& rejection = reader.rejection()) {
    const std::string prefix = "invalid args `";
    if (rejection->compare(0, prefix.size(), prefix) != 0) std::abort();
    if (rejection->find(std::string("for command `") + shape.command + "`: ") ==
        std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
