#include "feishu/feishu_status.h"

#include <nlohmann/json.hpp>

#include <mutex>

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

FeishuStatus SharedStatus::get() const {
  std::shared_lock lock(mutex_);
  return status_;
}

void SharedStatus::update(const std::function<void(FeishuStatus&)>& change) {
  std::unique_lock lock(mutex_);
  change(status_);
}

}  // namespace feishu
