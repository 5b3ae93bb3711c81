#pragma once
// The time limits of the chat channels' network steps, in one record so
// that a test may shorten them all before it starts a channel. The
// defaults are the program's. A channel reads the record each time it
// starts a step, so a change applies to the next request, read or opening.
//
// Cheap to include; both functions may be called from any thread.
#include <chrono>
#include <cstddef>

namespace core {

struct ChannelLimits {
  // One request to the DingTalk or Feishu open platform.
  std::chrono::milliseconds platform_request{std::chrono::seconds(60)};
  // One poll or reply request of the custom channel.
  std::chrono::milliseconds custom_request{std::chrono::seconds(120)};
  // Reading one request on the custom channel's webhook server.
  std::chrono::milliseconds webhook_read{std::chrono::seconds(30)};
  // Opening a WebSocket: connect, TLS and the upgrade answer.
  std::chrono::milliseconds websocket_open{std::chrono::seconds(30)};
  // Each of the two requests of a picture download: the file's address,
  // then the file itself.
  std::chrono::milliseconds file_download{std::chrono::seconds(30)};
  // How many messages of one channel go through the agent at once; the
  // rest wait in order, holding no thread. Read when a services set
  // first starts the channel.
  std::size_t turns_at_once = 8;
};
void set_channel_limits(const ChannelLimits& limits);
ChannelLimits channel_limits();

}  // namespace core
