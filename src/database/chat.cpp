// Stored chat history, the register of handled WeChat texts, and channels.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/time.h"
#include "database/impl.h"

namespace database {

// Values are copied field by field under their own names; the timestamps stay the stored texts and
// are not reformatted.
void to_json(core::OrderedJson& j, const ChatMessage& m) {
  // Assigning a fresh object first drops whatever j held before, so the result carries only the
  // keys set below.
  j = core::OrderedJson::object();
  j["id"] = m.id;
  j["session_id"] = m.session_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["created_at"] = m.created_at;
}

void to_json(core::OrderedJson& j, const Channel& c) {
  j = core::OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["channel_type"] = c.channel_type;
  j["status"] = c.status;
  j["config"] = c.config;
  j["description"] = c.description;
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
}

void read_json(core::JsonReader& r, ChannelInput& c) {
  r.record("struct ChannelInput").no_duplicates();
  r.req("name", c.name)
      .req("channel_type", c.channel_type)
      .opt("config", c.config)
      .opt("description", c.description);
}

namespace {

// The indexes are positions in the SELECT of get_chat_messages (id, session_id, role, content,
// created_at), so a change of that column list must be made here too.
ChatMessage map_message(sql::Row& r) {
  return ChatMessage{r.i64(0), r.text(1), r.text(2), r.text(3), r.text(4)};
}

// Positions follow the SELECT of get_channels. Only config (4) and description (5) may be NULL; a
// NULL in another text column is a conversion error, which fails the whole list.
Channel map_channel(sql::Row& r) {
  return Channel{r.i64(0),       r.text(1),      r.text(2), r.text(3),
                 r.opt_text(4), r.opt_text(5), r.text(6), r.text(7)};
}

}  // namespace

// Both the lookup and the marking of a WeChat text take their key from here. Changing the bytes
// that are hashed would leave the stored keys unmatched, and texts already handled would look new.
std::string Database::hash_content(std::string_view content) {
  std::string data(content);
  data.push_back(static_cast<char>(0xff));
  return core::short_hash(data);
}

Result<int64_t> Database::add_chat_message(const std::string& session_id, const std::string& role,
                                           const std::string& content) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO chat_messages (session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
      session_id, role, content, core::now_rfc3339());
  if (!r) return fail(r.error());
  // SQLite keeps the last row id per connection, so it is read while the lock is still held; after
  // a release, another thread's insert could replace it.
  return conn.last_insert_rowid();
}

Result<std::vector<ChatMessage>> Database::get_chat_messages(const std::string& session_id,
                                                             std::optional<int64_t> limit) {
  auto [lock, conn] = impl_->locked();
  // Descending order makes LIMIT keep the newest rows, and the reverse below restores reading
  // order. With ids 1 to 5 and a limit of 2, the query gives 5, 4 and the caller gets 4, 5.
  auto rows = conn.query_list<ChatMessage>(
      "SELECT id, session_id, role, content, created_at FROM chat_messages "
      "WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2",
      map_message, session_id, limit.value_or(100));
  if (!rows) return rows;
  std::reverse(rows->begin(), rows->end());
  return rows;
}

Status Database::clear_chat_messages(const std::string& session_id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM chat_messages WHERE session_id = ?1", session_id));
}

Status Database::delete_chat_message(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM chat_messages WHERE id = ?1", id));
}

Result<bool> Database::is_wechat_message_processed(const std::string& content) {
  // Hashed before the lock is taken, so a long text does not hold up other database users.
  const std::string hash = hash_content(content);
  auto [lock, conn] = impl_->locked();
  // COUNT(*) yields one row even when nothing matches, so an unknown text reads as 0 and not as a
  // missing row. The match rests on the hash; the stored content is not compared.
  auto n = conn.query_row<int64_t>(
      "SELECT COUNT(*) FROM processed_wechat_messages WHERE content_hash = ?1",
      [](sql::Row& r) { return r.i64(0); }, hash);
  if (!n) return fail(n.error());
  return *n > 0;
}

Status Database::mark_wechat_message_processed(const std::string& content) {
  const std::string hash = hash_content(content);
  auto [lock, conn] = impl_->locked();
  // A repeated text hits the existing hash and is ignored, so the row keeps its first
  // processed_at.
  return sql::status_of(conn.execute(
      "INSERT OR IGNORE INTO processed_wechat_messages (content_hash, content, processed_at) "
      "VALUES (?1, ?2, ?3)",
      hash, content, core::now_rfc3339()));
}

Status Database::clear_processed_messages() {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM processed_wechat_messages"));
}

Result<int64_t> Database::add_channel(const ChannelInput& input) {
  auto [lock, conn] = impl_->locked();
  // status is left to the column's default, and ?5 is bound once for both times, so a new channel
  // has created_at equal to updated_at.
  auto r = conn.execute(
      "INSERT INTO channels (name, channel_type, config, description, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      input.name, input.channel_type, input.config, input.description, core::now_rfc3339());
  if (!r) return fail(r.error());
  return conn.last_insert_rowid();
}

Result<std::vector<Channel>> Database::get_channels() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<Channel>(
      "SELECT id, name, channel_type, status, config, description, created_at, updated_at "
      "FROM channels ORDER BY id",
      map_channel);
}

Status Database::update_channel_status(int64_t id, const std::string& status) {
  auto [lock, conn] = impl_->locked();
  // An id without a row matches nothing, which SQLite does not treat as an error.
  return sql::status_of(conn.execute("UPDATE channels SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
                           core::now_rfc3339(), id));
}

Status Database::delete_channel(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM channels WHERE id = ?1", id));
}

}  // namespace database
