// The command handler: a page's command call, by its name, to the command that answers it.
#pragma once

#include "commands/window_size.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace ambrell {

// One command call of a page, as the web-view host hands it over: the promise is settled
// through exactly one of resolve and reject.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  CommandWindow* window = nullptr;
  std::function<void(const nlohmann::json&)> resolve;
  std::function<void(const nlohmann::json&)> reject;
};

// Runs the named command to completion and settles the call's promise before it returns.
void invoke_handler(const CommandCall& call);

}  // namespace ambrell
