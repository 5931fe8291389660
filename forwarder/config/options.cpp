/*
 * Parses command-line arguments against a list of registered options and formats that list as
 * help. The options are added first, each with a setter that writes straight into the caller's
 * variable, so those variables must outlive every parse. parse looks up each argument's name,
 * calls the setter and stops at the first argument that is no option. Setters run as the arguments
 * are read, so after a failure the options before it have already taken effect.
 */
#include "config/options.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace skeinlet {

std::string strSlice::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out + "]";
}

// Only these spellings count; others, such as "yes" or an empty text, give no value.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), text) != std::end(no)) return false;
  return std::nullopt;
}

void OptionSet::add(Option option) {
  options_.push_back(std::move(option));
}

void OptionSet::addStrings(const std::string& name, strSlice* target, const std::string& help) {
  add({.name = name, .valueWord = "value", .help = help, .set = [target](const std::string& v) {
         target->values.push_back(v);
         return std::string();
       }});
}

void OptionSet::addBool(const std::string& name, bool* target, const std::string& help) {
  // The target is written only once the text has parsed, so a refused value leaves it as it was.
  add({.name = name, .help = help, .isBool = true, .set = [target](const std::string& v) {
         auto b = parseBool(v);
         if (!b) return std::string("parse error");
         *target = *b;
         return std::string();
       }});
}

// The first option of that name wins. The pointer leads into options_, so a later add may
// invalidate it.
const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::Result OptionSet::parse(const std::vector<std::string>& args) {
  Result result;
  // Only the record of names starts afresh. The targets are not reset, so a second parse appends
  // to the same strSlice lists.
  setNames_.clear();
  std::size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::failed;
    result.message = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or a text without a leading dash ends the options and becomes the first of the
    // remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: "-L=a=b" gives L the value "a=b". "-L=" carries an empty value,
    // which still counts as given, so the next argument is not taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = find(name);
    if (!option) {
      // Reached only when no option is registered under these names; a registered "h" or "help" is
      // handled like any other.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::help;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean option never takes the next argument: "-v false" sets v to true, and "false" ends
    // the options. Turning it off needs "-v=false".
    if (option->isBool) {
      std::string error = option->set(value.value_or("true"));
      if (!error.empty()) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: {}", *value, name, error));
      }
    } else {
      // The next argument is taken whatever it looks like, so "-L -F" gives L the value "-F".
      if (!value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      std::string error = option->set(*value);
      if (!error.empty()) {
        return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, error));
      }
    }
    // A repeated option is recorded once, so "-L a -L b" adds one to setCount though its setter
    // ran twice.
    if (std::find(setNames_.begin(), setNames_.end(), name) == setNames_.end()) {
      setNames_.push_back(name);
    }
  }
  // Here i is the first argument not consumed; a "--" has already been skipped and does not appear
  // in rest.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string OptionSet::listing() const {
  // Sorting pointers leaves options_ in the order of registration, on which find depends when
  // names repeat.
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (!o->valueWord.empty()) line += " " + o->valueWord;
    // A one-letter option without a value keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    if (!o->defaultText.empty()) {
      line += o->quoteDefault ? fmt::format(" (default \"{}\")", o->defaultText)
                              : fmt::format(" (default {})", o->defaultText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace skeinlet
