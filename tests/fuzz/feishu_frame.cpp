// Binary messages of Feishu's long connection. Beyond not crashing or reading
// past the data: a frame that decodes is acknowledged with a response that
// decodes back to the same numbers and headers, and errors are whole texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "feishu/feishu_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto frame = feishu::decode_frame(input);
  if (!frame) {
    if (frame.error().empty() || core::utf8_sanitize(frame.error()) != frame.error()) std::abort();
    return 0;
  }
  for (const auto& [key, value] : frame->headers) {
    if (core::utf8_sanitize(key) != key || core::utf8_sanitize(value) != value) std::abort();
  }
  auto back = feishu::decode_frame(feishu::encode_response_frame(*frame, 200));
  if (!back || back->seq_id != frame->seq_id || back->log_id != frame->log_id || back->service != frame->service ||
      back->method != 1 || back->headers != frame->headers ||
      back->payload != R"({"code":200,"data":null,"headers":{}})") {
    std::abort();
  }
  return 0;
}
