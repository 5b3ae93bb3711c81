/*
 * Holds the adaptor's non-template half: the table of handlers by name, the rejection texts, and
 * the fetch overloads that take a parameter from the call context rather than from the page's
 * arguments. A failed fetch supplies the text that rejects the call.
 */
#include "commands/adaptor.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/diag.h"
#include "core/services.h"

namespace commands {

// emplace keeps the earlier row when the name is taken. The log reads the name from that row
// because the parameter has been handed to std::move.
void CommandTable::add(std::string name, Kind kind, Handler handler) {
  auto [it, inserted] = rows_.emplace(std::move(name), Command{kind, std::move(handler)});
  if (!inserted) {
    core::diag("command registered twice: " + it->first);
    std::abort();
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(std::string(name));
  return it == rows_.end() ? nullptr : &it->second;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_arg_text(command, key,
                          "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

std::string state_missing_text(std::string_view command) {
  return "state not managed for field `db` on command `" + std::string(command) +
         "`. The state must be registered before this command is used.";
}

// Rejecting a null handle here lets operations use theirs without a test.
Result<DbHandle> fetch(const CallContext& ctx, param::Db) {
  if (!ctx.db) return fail(state_missing_text(ctx.command));
  return ctx.db;
}

Result<platform::AppHandle*> fetch(const CallContext& ctx, param::App) { return ctx.app; }

Result<std::reference_wrapper<core::Services>> fetch(const CallContext& ctx, param::Services) {
  return std::ref(ctx.services ? *ctx.services : core::Services::current());
}

namespace detail {
// Null also covers a call without a payload; Req rejects it and Opt reads it as empty.
const core::Json* member(const CallContext& ctx, const char* key) {
  return ctx.payload && ctx.payload->value ? core::member(*ctx.payload->value, key) : nullptr;
}
bool is_null(const core::Json& v) { return v.is_null(); }
}  // namespace detail

}  // namespace commands
