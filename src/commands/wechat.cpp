// The WeChat web channel's register of processed message texts. The browser
// side of the channel joins this area with its own subsystem.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_wechat_commands(CommandTable& table) {
  using D = database::Database;
  table.add("clear_processed_wechat_messages", Kind::sync,
            db_row(&D::clear_processed_messages, "Failed to clear: "));
  table.add("mark_wechat_message_processed", Kind::sync,
            db_row(&D::mark_wechat_message_processed, "Failed to mark message: ", arg<std::string>("content")));
  table.add("is_wechat_message_processed", Kind::sync,
            db_row(&D::is_wechat_message_processed, "Failed to check message: ", arg<std::string>("content")));
}

}  // namespace commands
