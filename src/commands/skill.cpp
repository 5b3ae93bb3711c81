// Skill commands that are one storage operation each. The skill operations
// with behaviour of their own join this area with the agent tools.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_skill_commands(CommandTable& table) {
  using D = database::Database;
  table.add("update_skill_enabled", Kind::sync,
            db_row(&D::update_skill_enabled, "Failed to update skill: ", arg<int64_t>("id"), arg<bool>("enabled")));
  // A built-in skill is refused by storage; its text ends in "内置技能不可删除".
  table.add("delete_skill", Kind::sync, db_row(&D::delete_skill, "Failed to delete skill: ", arg<int64_t>("id")));
}

}  // namespace commands
