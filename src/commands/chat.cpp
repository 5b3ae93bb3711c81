// Stored chat messages: the page keeps each conversation through these
// commands. A missing session id means the session "default".
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "core/time.h"
#include "database/database.h"

namespace commands::chat {
namespace {

// Only a missing id is replaced; an empty string stays a session of its own. Sending, reading and
// clearing all resolve the id here, so messages sent without an id are found and cleared without
// one.
std::string session_or_default(const std::optional<std::string>& session_id) {
  return session_id.value_or("default");
}

// Answers the message from its arguments and the new id instead of reading the row back. The page
// thus gets the resolved session name, and a time taken here after the insert.
Result<database::ChatMessage> send_chat_message(const DbHandle& db, const std::optional<std::string>& session_id,
                                                const std::string& role, const std::string& content) {
  std::string session = session_or_default(session_id);
  auto id = db->add_chat_message(session, role, content);
  if (!id) return fail("Failed to add message: " + id.error());
  return database::ChatMessage{*id, std::move(session), role, content, core::now_rfc3339()};
}

// An unset limit is handed on as it is; no default is chosen here.
Result<std::vector<database::ChatMessage>> get_chat_messages(const DbHandle& db,
                                                             const std::optional<std::string>& session_id,
                                                             std::optional<int64_t> limit) {
  auto rows = db->get_chat_messages(session_or_default(session_id), limit);
  if (!rows) return fail("Failed to get messages: " + rows.error());
  return std::move(*rows);
}

Status clear_chat_messages(const DbHandle& db, const std::optional<std::string>& session_id) {
  auto s = db->clear_chat_messages(session_or_default(session_id));
  if (!s) return fail("Failed to clear messages: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::chat

namespace commands {

void register_chat_commands(CommandTable& table) {
  // Needs no wrapper: it works by row id, so there is no session to resolve, and db_row adds the
  // error prefix that the functions above add themselves.
  table.add("delete_chat_message", Kind::sync,
            db_row(&database::Database::delete_chat_message, "Failed to delete message: ", arg<int64_t>("id")));
  table.add("clear_chat_messages", Kind::sync,
            handler(&chat::clear_chat_messages, db, opt<std::string>("sessionId")));
  table.add("get_chat_messages", Kind::sync,
            handler(&chat::get_chat_messages, db, opt<std::string>("sessionId"), opt<int64_t>("limit")));
  table.add("send_chat_message", Kind::sync,
            handler(&chat::send_chat_message, db, opt<std::string>("sessionId"), arg<std::string>("role"),
                    arg<std::string>("content")));
}

}  // namespace commands
