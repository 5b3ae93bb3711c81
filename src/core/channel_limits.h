#pragma once
// The limits of the chat channels' network steps (times, and how much
// strangers may hold at once), in one record so that a test may shorten
// them all before it starts a channel. The
// defaults are the program's. A channel reads the record each time it
// starts a step, so a change applies to the next request, read or opening.
//
// Cheap to include; both functions may be called from any thread.
#include <chrono>
#include <cstddef>

namespace core {

struct ChannelLimits {
  // One request to a chat platform's open API.
  std::chrono::milliseconds platform_request{std::chrono::seconds(60)};
  // One poll or reply request to a channel's own server.
  std::chrono::milliseconds custom_request{std::chrono::seconds(120)};
  // Reading one whole request (headers and body) on a webhook server: one
  // deadline from the accept, however the bytes come.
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
  // Connections the webhook server holds open at once; more wait in the
  // kernel's backlog until one ends.
  std::size_t webhook_connections = 2048;
  // After a failed accept (descriptors ran out, say) the listener pauses
  // this long, doubling up to the most, before it accepts again.
  std::chrono::milliseconds accept_pause_first{10};
  std::chrono::milliseconds accept_pause_most{std::chrono::seconds(1)};
  // Bytes of one poll answer: any real chat poll fits; a larger answer is a
  // failed poll.
  std::size_t poll_body = 4u << 20;
};
void set_channel_limits(const ChannelLimits& limits);
ChannelLimits channel_limits();

}  // namespace core
