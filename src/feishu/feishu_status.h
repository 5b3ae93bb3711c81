#pragma once
// The status of one chat-platform connection, kept by the Feishu and the
// DingTalk connection managers and answered by both channels' status
// commands.
//
// FeishuStatus is a plain value: copying it copies every field, and its JSON
// form has the seven keys in field order with null for an absent text. It is
// never read from JSON.
//
// SharedStatus is the record in a core::Guarded cell, shared by a manager,
// its connection task and its message handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "database/handle.h"

namespace feishu {

// The source of the channel's `logs` rows.
inline constexpr std::string_view kLogSource = "feishu";

struct FeishuStatus {
  // Feishu: the channel is started; DingTalk: it has connected since its
  // last start.
  bool connected = false;
  bool ws_connected = false;                     // the WebSocket is open
  std::optional<std::string> last_message_at;    // local date and time
  uint64_t messages_received = 0;
  uint64_t messages_replied = 0;
  std::optional<std::string> error;              // the last connection error, or rows lost
  // Never set in a manager's record: the status commands fill it into the
  // copy they answer.
  std::optional<std::string> bot_name;
  bool operator==(const FeishuStatus&) const = default;
};
void to_json(core::OrderedJson& j, const FeishuStatus& status);

using SharedStatus = core::Guarded<FeishuStatus>;

// What a manager hands Database::on_unstored: the text of the rows its
// messages lost becomes the status's error, until a later batch of its is
// stored. Holds the status weakly.
std::function<void(const database::Unstored&)> unstored_said(std::weak_ptr<SharedStatus> status);

}  // namespace feishu
