// The webhook server's reading of a request from arbitrary bytes: every
// request routes somewhere, a fixed answer states its body's length, and a
// message is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "custom_channel/custom_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)custom_channel::webhook_request_complete(bytes);
  const auto request = custom_channel::read_webhook_request(bytes);
  if (request.method.empty() || request.path.empty()) std::abort();
  for (const bool secured : {false, true}) {
    custom_channel::TransportSettings settings;
    if (secured) settings.auth = "k";
    const auto route = custom_channel::route_webhook_request(request, settings);
    using Kind = custom_channel::WebhookRoute::Kind;
    if (route.kind == Kind::message && route.message.empty()) std::abort();
    if (route.kind != Kind::answer) continue;
    const std::size_t blank = route.answer.find("\r\n\r\n");
    if (blank == std::string::npos) std::abort();
    const std::string body = route.answer.substr(blank + 4);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (route.answer.find(length) == std::string::npos) std::abort();
  }
  return 0;
}
