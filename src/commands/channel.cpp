// Channel records: plain storage operations with the channel page's error
// prefixes. Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_channel_commands(CommandTable& table) {
  using D = database::Database;
  table.add("add_channel", Kind::sync,
            db_row(&D::add_channel, "Failed to add channel: ", arg<database::ChannelInput>("input")));
  table.add("get_channels", Kind::sync, db_row(&D::get_channels, "Failed to get channels: "));
  table.add("update_channel_status", Kind::sync,
            db_row(&D::update_channel_status, "Failed to update channel: ", arg<int64_t>("id"),
                   arg<std::string>("status")));
  table.add("delete_channel", Kind::sync, db_row(&D::delete_channel, "Failed to delete channel: ", arg<int64_t>("id")));
}

}  // namespace commands
