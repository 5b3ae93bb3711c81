/*
 * Points an AiClient at a ModelPeer on loopback and keeps its waits out of real time. peer_config
 * takes the address from a running peer, and PeerClient builds the client from that config, then
 * swaps in its own HTTP client and sleeper. The waits stay readable in the sleeper after a call.
 */
#pragma once
// A client pointed at a loopback model peer, with waits recorded instead of
// slept and a short per-request limit for the stalling cases.
#include <chrono>
#include <vector>

#include "ai/client.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "support/model_peer.h"

namespace ai_test {

class RecordingSleeper : public core::Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override { waits.push_back(d.count()); }
  std::vector<long> waits;
};

inline ai::AiConfig peer_config(const testing_support::ModelPeer& peer,
                                ai::ApiFormat format = ai::ApiFormat::openai) {
  ai::AiConfig c;
  c.enabled = true;
  c.api_format = format;
  c.api_base_url = peer.base_url();
  c.api_key = "sk-test-0123456789";
  c.model = format == ai::ApiFormat::claude ? "claude-3-5-sonnet" : "gpt-4o";
  c.system_prompt = "You are terse.";
  return c;
}

struct PeerClient {
  explicit PeerClient(const ai::AiConfig& config,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : client(config) {
    core::http::ClientOptions o(timeout);
    o.connect_timeout = std::chrono::seconds(2);
    client.http_client = *core::http::Client::build(o);
    // The client holds only this address, so a PeerClient must stay where it was built; a copy
    // would still point at the first one's sleeper.
    client.sleeper = &sleeper;
  }
  // Declared before the client, so it is destroyed after it.
  RecordingSleeper sleeper;
  ai::AiClient client;
};

inline ai::ChatMessage msg(std::string role, std::string content,
                           std::optional<std::vector<std::string>> images = std::nullopt) {
  return ai::ChatMessage{std::move(role), std::move(content), std::move(images)};
}

}  // namespace ai_test
