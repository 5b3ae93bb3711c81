// One incoming message of the custom channel through the agent: the
// arrival row, the status counters, the task, the run and the reply text.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "custom_channel/custom_channel.h"
#include "custom_channel/turn.h"
#include "database/database.h"

namespace custom_channel {

namespace {

constexpr std::size_t kPreviewChars = 100;

}  // namespace

std::string process_message(const DbHandle& db, const std::string& raw_message, const std::string& raw_user_id,
                            core::Services& services, const core::Clock& clock) {
  // Outside text: the rows, the task and the model request need UTF-8.
  const std::string message = core::utf8_sanitize(raw_message);
  const std::string user_id = core::utf8_sanitize(raw_user_id);
  const std::string preview(core::utf8_prefix(message, kPreviewChars));
  database::RowBatch rows = database::RowBatch::of_message(std::string(kLogSource));
  rows.log(database::LogLevel::info, kLogSource, "收到消息(" + user_id + "): " + preview);

  std::string arrived_at = core::local_time_of_day(clock.now());
  auto shared = state(services);
  shared->update([&](CustomChannelState& s) {
    ++s.status.messages_received;
    s.status.last_message_at = std::move(arrived_at);
  });

  auto reply = run_channel_turn(db, rows,
                                ChannelTurn{"custom_channel",
                                            "自定义通道: " + preview,
                                            "chat",
                                            {ai::ChatMessage{"user", message, std::nullopt}},
                                            std::string(kLogSource),
                                            "[CustomChannel]"},
                                services);
  if (reply) {
    shared->update([](CustomChannelState& s) { ++s.status.messages_replied; });
    return std::move(*reply);
  }
  return "处理消息时出错: " + reply.error();
}

}  // namespace custom_channel
