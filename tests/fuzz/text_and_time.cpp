// Texts from outside that the helpers cut, mask, decode or read as time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/text.h"
#include "core/time.h"

// Feeds one input to the truncation, sanitizing, masking, RFC 3339 and base64 helpers in turn, and
// aborts when a result breaks its bound or changes on a second pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (size_t max : {size_t{0}, size_t{1}, size / 2, size}) {
    auto cut = core::utf8_truncate_bytes(text, max);
    if (cut.size() > max || text.substr(0, cut.size()) != cut) std::abort();
  }
  const std::string clean = core::utf8_sanitize(text);
  if (core::utf8_sanitize(clean) != clean) std::abort();

  const std::string masked = core::mask_key(text);
  if (!text.empty() && !core::is_masked_key(masked)) std::abort();
  // Less the three dots, the masked length is what stays readable, so at least 8 characters must
  // be hidden: 20 masked to 11 shows 8 and hides 12. A bare "..." shows nothing, so shorter texts
  // pass.
  if (core::utf8_length(text) - (core::utf8_length(masked) - 3) < 8 && masked != "..." && !text.empty())
    std::abort();

  if (auto t = core::parse_rfc3339(text)) {
    auto again = core::parse_rfc3339(core::format_rfc3339_utc(*t));
    if (!again || *again != *t) std::abort();
  }

  if (auto bytes = core::base64_decode(text)) {
    auto round = core::base64_decode(core::base64_encode(*bytes));
    if (!round || *round != *bytes) std::abort();
  }
  return 0;
}
