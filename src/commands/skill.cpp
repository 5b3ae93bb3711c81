// Skill commands that are one storage operation each. The skill operations
// with behaviour of their own join this area with the agent tools.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::skill {
namespace {

Status update_skill_enabled(const DbHandle& db, int64_t id, bool enabled) {
  auto s = db->update_skill_enabled(id, enabled);
  if (!s) return fail("Failed to update skill: " + s.error());
  return {};
}

// A built-in skill is refused by storage; its text ends in "内置技能不可删除".
Status delete_skill(const DbHandle& db, int64_t id) {
  auto s = db->delete_skill(id);
  if (!s) return fail("Failed to delete skill: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::skill

namespace commands {

void register_skill_commands(CommandTable& table) {
  using namespace skill;
  table.add("update_skill_enabled", Kind::sync,
            handler(&update_skill_enabled, db, arg<int64_t>("id"), arg<bool>("enabled")));
  table.add("delete_skill", Kind::sync, handler(&delete_skill, db, arg<int64_t>("id")));
}

}  // namespace commands
