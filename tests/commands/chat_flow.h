#pragma once
// Shared pieces of the chat command tests: a registered model pointed at a
// loopback peer, waiting for a streaming task's last event, and reading the
// recorded events.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "support/model_peer.h"

namespace cmdtest {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

inline std::vector<Event> events_of(const testing_support::TestApp& app) {
  std::vector<Event> out;
  for (const auto& [name, payload] : app.events()) out.push_back({name, nlohmann::ordered_json::parse(payload)});
  return out;
}

// Waits until the task's "task:complete" or "task:error" arrives; fails the
// test after `limit`.
inline std::vector<Event> wait_for_end(const testing_support::TestApp& app,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto events = events_of(app);
    if (!events.empty() && (events.back().name == "task:complete" || events.back().name == "task:error")) {
      return events;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the task sent no last event";
  return events_of(app);
}

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Registers the peer as the default model (the loaders then enable AI).
inline void use_peer_model(Fixture& f, const testing_support::ModelPeer& peer, const std::string& key = "sk-peer") {
  auto id = f.db->add_ai_model(database::AiModelInput{"peer", "openai", peer.base_url(), key, "peer-model", 0.7, 512});
  ASSERT_TRUE(id) << id.error();
}

inline std::string user_messages(const std::string& text) {
  return nlohmann::json::array({{{"role", "user"}, {"content", text}}}).dump();
}

}  // namespace cmdtest
