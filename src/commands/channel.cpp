// Channel records: plain storage operations with the channel page's error
// prefixes. Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::channel {
namespace {

Result<int64_t> add_channel(const DbHandle& db, const database::ChannelInput& input) {
  auto id = db->add_channel(input);
  if (!id) return fail("Failed to add channel: " + id.error());
  return id;
}

Result<std::vector<database::Channel>> get_channels(const DbHandle& db) {
  auto rows = db->get_channels();
  if (!rows) return fail("Failed to get channels: " + rows.error());
  return rows;
}

Status update_channel_status(const DbHandle& db, int64_t id, const std::string& status) {
  auto s = db->update_channel_status(id, status);
  if (!s) return fail("Failed to update channel: " + s.error());
  return {};
}

Status delete_channel(const DbHandle& db, int64_t id) {
  auto s = db->delete_channel(id);
  if (!s) return fail("Failed to delete channel: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::channel

namespace commands {

void register_channel_commands(CommandTable& table) {
  using namespace channel;
  table.add("add_channel", Kind::sync, handler(&add_channel, db, arg<database::ChannelInput>("input")));
  table.add("get_channels", Kind::sync, handler(&get_channels, db));
  table.add("update_channel_status", Kind::sync,
            handler(&update_channel_status, db, arg<int64_t>("id"), arg<std::string>("status")));
  table.add("delete_channel", Kind::sync, handler(&delete_channel, db, arg<int64_t>("id")));
}

}  // namespace commands
