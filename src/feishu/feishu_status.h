#pragma once
// The status of one chat-platform connection, kept by the Feishu and the
// DingTalk connection managers and answered by both channels' status
// commands.
//
// FeishuStatus is a plain value: copying it copies every field, and its JSON
// form has the seven keys in field order with null for an absent text. It is
// never read from JSON.
//
// SharedStatus is the record behind its reader-writer lock, shared (through
// std::shared_ptr) by a manager, its connection task and its message
// handler. Any thread may call it. The write lock is held only while the
// given function runs, and that function must not wait for anything; a
// database call may run inside it, never the other way round.
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json.h"

namespace feishu {

struct FeishuStatus {
  // Feishu: the channel is started; DingTalk: it has connected since its
  // last start.
  bool connected = false;
  bool ws_connected = false;                     // the WebSocket is open
  std::optional<std::string> last_message_at;    // local date and time
  uint64_t messages_received = 0;
  uint64_t messages_replied = 0;
  std::optional<std::string> error;              // the last connection error
  // Never set in a manager's record: the status commands fill it into the
  // copy they answer.
  std::optional<std::string> bot_name;
  bool operator==(const FeishuStatus&) const = default;
};
void to_json(core::OrderedJson& j, const FeishuStatus& status);

class SharedStatus {
 public:
  // A copy taken under the read lock: never half of an update.
  FeishuStatus get() const;
  // Runs change on the record under the write lock.
  void update(const std::function<void(FeishuStatus&)>& change);

 private:
  mutable std::shared_mutex mutex_;
  FeishuStatus status_;
};

}  // namespace feishu
