#pragma once
// The command router: the single handler for every command the page invokes.
// It matches the exact name, runs a synchronous command at once on the
// calling (main) thread or starts an asynchronous or blocking one on the
// blocking pool, and answers exactly once through the responder.
//
// Thread rules: handle() is called on the main thread. The responder may be
// called on any thread; the desktop shell marshals it to the main thread.
// set_database() is called once by the setup step before the first command.
// set_services() names the services set the commands get (the current set
// until then); the set must outlive every command started with it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/adaptor.h"

namespace lib {

using Responder = std::function<void(commands::Answer)>;

class Router {
 public:
  Router();
  explicit Router(commands::CommandTable table);

  void set_database(commands::DbHandle db);
  commands::DbHandle database() const;
  void set_app(platform::AppHandle* app);
  void set_services(core::Services* services);
  // The set given to set_services, else the current one.
  core::Services& services() const;

  // False, without answering, when no command has exactly this name; the
  // caller then rejects with not_found_text(name).
  bool handle(const std::string& name, std::string payload, Responder respond);

  const commands::CommandTable& table() const { return table_; }

 private:
  commands::CommandTable table_;
  struct State;
  std::shared_ptr<State> state_;
};

// "Command " + name + " not found".
std::string not_found_text(std::string_view name);

// The table with every command area registered.
commands::CommandTable build_command_table();

}  // namespace lib
