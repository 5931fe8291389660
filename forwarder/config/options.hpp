// The option parser: options with one or two dashes, their values, and the listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeinlet {

// A repeatable option: every use appends its text.
struct strSlice {
  std::vector<std::string> values;
  std::string text() const;
};

class OptionSet {
 public:
  // Returns an empty text on success, else why the value was refused.
  using Setter = std::function<std::string(const std::string& value)>;

  struct Option {
    std::string name;
    std::string valueWord;  // empty for a boolean option
    std::string help;
    std::string defaultText;  // as shown in the listing; empty when it is the zero value
    bool quoteDefault = false;
    bool isBool = false;
    Setter set;
  };

  void add(Option option);
  void addStrings(const std::string& name, strSlice* target, const std::string& help);
  void addBool(const std::string& name, bool* target, const std::string& help);

  enum class Outcome { parsed, help, failed };
  struct Result {
    Outcome outcome = Outcome::parsed;
    std::string message;            // the parser's message on failure
    std::vector<std::string> rest;  // arguments after the options
  };
  Result parse(const std::vector<std::string>& args);

  // How many distinct options the last parse set.
  std::size_t setCount() const { return setNames_.size(); }
  // Every option in byte order of its name, in the usual two-line layout.
  std::string listing() const;

 private:
  const Option* find(std::string_view name) const;
  std::vector<Option> options_;
  std::vector<std::string> setNames_;
};

// Parses a boolean as the option parser accepts it (1, t, T, TRUE, true, True and the false forms).
std::optional<bool> parseBool(std::string_view text);

}  // namespace skeinlet
