// Stored chat messages: the delete of one message. Sending, listing and
// clearing a conversation join this area with the AI engine.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::chat {
namespace {

Status delete_chat_message(const DbHandle& db, int64_t id) {
  auto s = db->delete_chat_message(id);
  if (!s) return fail("Failed to delete message: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::chat

namespace commands {

void register_chat_commands(CommandTable& table) {
  table.add("delete_chat_message", Kind::sync, handler(&chat::delete_chat_message, db, arg<int64_t>("id")));
}

}  // namespace commands
