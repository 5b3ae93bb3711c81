// The WeChat web channel's register of processed message texts. The browser
// side of the channel joins this area with its own subsystem.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::wechat {
namespace {

Status clear_processed_wechat_messages(const DbHandle& db) {
  auto s = db->clear_processed_messages();
  if (!s) return fail("Failed to clear: " + s.error());
  return {};
}

Status mark_wechat_message_processed(const DbHandle& db, const std::string& content) {
  auto s = db->mark_wechat_message_processed(content);
  if (!s) return fail("Failed to mark message: " + s.error());
  return {};
}

Result<bool> is_wechat_message_processed(const DbHandle& db, const std::string& content) {
  auto r = db->is_wechat_message_processed(content);
  if (!r) return fail("Failed to check message: " + r.error());
  return r;
}

}  // namespace
}  // namespace commands::wechat

namespace commands {

void register_wechat_commands(CommandTable& table) {
  using namespace wechat;
  table.add("clear_processed_wechat_messages", Kind::sync, handler(&clear_processed_wechat_messages, db));
  table.add("mark_wechat_message_processed", Kind::sync,
            handler(&mark_wechat_message_processed, db, arg<std::string>("content")));
  table.add("is_wechat_message_processed", Kind::sync,
            handler(&is_wechat_message_processed, db, arg<std::string>("content")));
}

}  // namespace commands
