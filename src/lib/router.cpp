/*
 * Finds a command by name, copies the shared handles under a lock and runs the handler, either on
 * the calling thread or on the blocking pool. run_command parses the arguments first and turns bad
 * input and standard exceptions into an error answer, so both paths answer in the same way. The
 * database handle, the app and the services set share one mutex; a command keeps the copies taken
 * when it was started, and a later setter call does not change them.
 */
#include "lib/router.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "core/runtime.h"
#include "core/services.h"

namespace lib {

// The mutex guards the three fields after it. The app and services pointers are borrowed: the
// router does not delete them, and both are null until set.
struct Router::State {
  mutable std::mutex mutex;
  commands::DbHandle db;
  platform::AppHandle* app = nullptr;
  core::Services* services = nullptr;
};

namespace {

commands::Answer run_command(const commands::Command& cmd, const std::string& name,
                             const std::string& payload, commands::DbHandle db,
                             platform::AppHandle* app, core::Services* services) {
  // An empty payload counts as an empty object, so a command without arguments can be called with
  // no text at all.
  auto parsed = core::parse_json(payload.empty() ? std::string_view("{}") : std::string_view(payload));
  if (!parsed) {
    return fail("invalid args for command `" + name + "`: the arguments are not valid JSON: " +
                parsed.error());
  }
  // Valid JSON is not enough: [1] or null parses but is refused here, so a handler can rely on an
  // object.
  if (!parsed->value->is_object()) {
    return fail("invalid args for command `" + name + "`: the arguments must be a JSON object, found " +
                core::describe_json_value(*parsed->value));
  }
  // The context points into the local parsed value, so a handler must not keep that pointer after
  // it returns.
  commands::CallContext ctx{name, &*parsed, std::move(db), app, services};
  try {
    return cmd.handler(ctx);
  } catch (const std::exception& e) {
    // No exception may cross into the shell; a command that throws is a bug,
    // but the page still gets exactly one answer.
    return fail(std::string("internal error in command ") + name + ": " + e.what());
  }
}

}  // namespace

Router::Router() : Router(build_command_table()) {}

// No member changes the table after construction, which lets handle search it without taking the
// mutex.
Router::Router(commands::CommandTable table)
    : table_(std::move(table)), state_(std::make_shared<State>()) {}

void Router::set_database(commands::DbHandle db) {
  std::lock_guard lock(state_->mutex);
  state_->db = std::move(db);
}

commands::DbHandle Router::database() const {
  std::lock_guard lock(state_->mutex);
  return state_->db;
}

void Router::set_app(platform::AppHandle* app) {
  std::lock_guard lock(state_->mutex);
  state_->app = app;
}

void Router::set_services(core::Services* services) {
  std::lock_guard lock(state_->mutex);
  state_->services = services;
}

core::Services& Router::services() const {
  std::lock_guard lock(state_->mutex);
  // The lock covers only the choice of the set. The caller uses the reference after the lock is
  // released, so the set must outlive that use.
  return state_->services ? *state_->services : core::Services::current();
}

bool Router::handle(const std::string& name, std::string payload, Responder respond) {
  const commands::Command* cmd = table_.find(name);
  // The responder is not called on this path. A caller that moved its own in needs a copy to
  // decline with, as run in app.cpp keeps.
  if (!cmd) return false;
  commands::DbHandle db;
  platform::AppHandle* app;
  core::Services* services;
  {
    // The lock ends before any handler runs. The mutex is not recursive, so a handler that came
    // back to the router's getters or setters would otherwise deadlock, and a long command would
    // hold up the others.
    std::lock_guard lock(state_->mutex);
    db = state_->db;
    app = state_->app;
    services = state_->services;
  }
  if (cmd->kind == commands::Kind::sync) {
    // The answer is given before handle returns, and the calling thread waits for the whole
    // handler, so a synchronous command must be short.
    respond(run_command(*cmd, name, payload, std::move(db), app, services));
    return true;
  }
  // Asynchronous and blocking commands alike. The table outlives every task:
  // it is fixed for the life of the router, which lives as long as the
  // application.
  core::spawn_blocking([cmd, name, payload = std::move(payload), db = std::move(db), app, services,
                        respond = std::move(respond)]() mutable {
    // This runs after handle may have returned, so the task owns its name, payload and responder.
    // The lambda is mutable so that the database handle can be moved out of it.
    respond(run_command(*cmd, name, payload, std::move(db), app, services));
  });
  return true;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

commands::CommandTable build_command_table() {
  // A command area can be reached through the default router only if its register function is
  // called here; otherwise handle finds no entry and returns false.
  commands::CommandTable table;
  commands::register_config_commands(table);
  commands::register_account_commands(table);
  commands::register_log_commands(table);
  commands::register_task_commands(table);
  commands::register_channel_commands(table);
  commands::register_dingtalk_commands(table);
  commands::register_wechat_commands(table);
  commands::register_wechat_native_commands(table);
  commands::register_skill_commands(table);
  commands::register_search_commands(table);
  commands::register_mcp_commands(table);
  commands::register_runtime_commands(table);
  commands::register_chat_commands(table);
  commands::register_scheduled_commands(table);
  commands::register_cron_commands(table);
  commands::register_reset_commands(table);
  commands::register_brain_commands(table);
  commands::register_brain_memory_commands(table);
  commands::register_streaming_commands(table);
  commands::register_ai_commands(table);
  commands::register_media_commands(table);
  commands::register_ai_model_commands(table);
  commands::register_ai_settings_commands(table);
  commands::register_automation_commands(table);
  commands::register_vision_test_commands(table);
  commands::register_feishu_commands(table);
  return table;
}

}  // namespace lib
