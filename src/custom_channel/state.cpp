// The custom channel's process-wide state and its two status accessors.
#include <nlohmann/json.hpp>

#include "custom_channel/custom_channel.h"

namespace custom_channel {

core::ServiceSlot<SharedState> STATE;

void to_json(core::OrderedJson& j, const CustomChannelStatus& s) {
  j = core::OrderedJson::object();
  j["connected"] = s.connected;
  j["mode"] = s.mode;
  j["name"] = s.name;
  j["messages_received"] = s.messages_received;
  j["messages_replied"] = s.messages_replied;
  j["last_message_at"] = s.last_message_at;
  j["error"] = s.error;
  j["extra_info"] = s.extra_info;
  j["webhook_address"] = s.webhook_address;
}

std::shared_ptr<SharedState> state(core::Services& services) {
  if (auto existing = STATE.shared(services)) return existing;
  // Two first callers may race; the slot keeps whichever came first.
  STATE.set(services, std::make_shared<SharedState>());
  return STATE.shared(services);
}

CustomChannelStatus get_status(core::Services& services) {
  return state(services)->read([](const CustomChannelState& s) { return s.status; });
}

void update_status_error(const std::string& error, core::Services& services) {
  std::string copy = error;  // made before the lock is taken
  state(services)->update([&](CustomChannelState& s) {
    s.status.error = std::move(copy);
    s.status.connected = false;
  });
}

}  // namespace custom_channel
