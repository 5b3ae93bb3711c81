/*
 * Turns the status record into its JSON answer and builds the callback that shows news of unstored
 * rows as the record's error.
 */
#include "feishu/feishu_status.h"

#include <nlohmann/json.hpp>

namespace feishu {

void to_json(core::OrderedJson& j, const FeishuStatus& status) {
  j = core::OrderedJson::object();
  j["connected"] = status.connected;
  j["ws_connected"] = status.ws_connected;
  j["last_message_at"] = status.last_message_at;
  j["messages_received"] = status.messages_received;
  j["messages_replied"] = status.messages_replied;
  j["error"] = status.error;
  j["bot_name"] = status.bot_name;
}

std::function<void(const database::Unstored&)> unstored_said(std::weak_ptr<SharedStatus> status) {
  return [status = std::move(status)](const database::Unstored& news) {
    // Does nothing once the status is gone, so the callback may outlive its manager.
    if (auto s = status.lock()) s->update([&](FeishuStatus& f) { news.show_in(f.error); });
  };
}

}  // namespace feishu
