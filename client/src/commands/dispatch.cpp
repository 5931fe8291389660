#include "commands/dispatch.hpp"

#include "commands/account.hpp"
#include "commands/arguments.hpp"
#include "commands/connection.hpp"

#include <string_view>

namespace ambrell {
namespace {

using nlohmann::json;

// What a command does once its arguments are read: the reply that settles the promise.
using CommandBody = std::function<json()>;

// A command reads its arguments, in its own order, and hands back its body. The body runs
// only when every argument could be read; the first that could not gives the rejection.
using Command = CommandBody (*)(ArgumentReader& args, const CommandCall& call);

struct CommandEntry {
  std::string_view name;
  Command command;
};

// Every command the pages may call, by its exact name.
constexpr CommandEntry commandTable[] = {
    {"login",
     [](ArgumentReader& args, const CommandCall&) -> CommandBody {
       std::string username = args.text("username");
       std::string password = args.text("password");
       return [=] { return json(login(username, password)); };
     }},
    {"dongtailist",
     [](ArgumentReader& args, const CommandCall&) -> CommandBody {
       return [token = args.text("token")] { return json(dongtailist(token)); };
     }},
    {"whitelist",
     [](ArgumentReader& args, const CommandCall&) -> CommandBody {
       return [token = args.text("token")] { return json(whitelist(token)); };
     }},
    {"whitelist_save",
     [](ArgumentReader& args, const CommandCall&) -> CommandBody {
       std::string token = args.text("token");
       std::string ips = args.text("ips");
       return [=] { return json(whitelist_save(token, ips)); };
     }},
    {"lianjie",
     [](ArgumentReader& args, const CommandCall&) -> CommandBody {
       std::string mealtoken = args.text("mealtoken");
       std::string area = args.text("area");
       return [=] { return json(lianjie(mealtoken, area)); };
     }},
    {"duankai",
     [](ArgumentReader&, const CommandCall&) -> CommandBody {
       return [] {
         stop_link_forwarder();
         return json("success");
       };
     }},
    {"exit_system",
     [](ArgumentReader&, const CommandCall&) -> CommandBody {
       return [] {
         exit_system();
         return json(nullptr);
       };
     }},
    {"set_window_size",
     [](ArgumentReader& args, const CommandCall& call) -> CommandBody {
       const std::int32_t width = args.int32("width");
       const std::int32_t height = args.int32("height");
       return [=, window = call.window] {
         set_window_size(width, height, window);
         return json(nullptr);
       };
     }},
};

Command findCommand(std::string_view name) {
  for (const CommandEntry& entry : commandTable) {
    if (entry.name == name) return entry.command;
  }
  return nullptr;
}

}  // namespace

void invoke_handler(const CommandCall& call) {
  const Command command = findCommand(call.name);
  if (!command) {
    call.reject(json("command " + call.name + " not found"));
    return;
  }
  ArgumentReader args(call.name, call.args);
  const CommandBody body = command(args, call);
  if (args.rejection()) {
    call.reject(json(*args.rejection()));
    return;
  }
  call.resolve(body());
}

}  // namespace ambrell
