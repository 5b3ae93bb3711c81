// Rich-text contents of Feishu messages: the collection of their texts and
// image keys agrees with the message text the handler builds from them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "feishu/feishu_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto post = feishu::collect_post(input);
  for (const auto& text : post.texts) {
    if (core::utf8_sanitize(text) != text) std::abort();
  }
  const auto plan = feishu::plan_message("post", input);
  if (plan.text != core::join(post.texts, "\n") || plan.image_keys != post.image_keys || plan.image_required) {
    std::abort();
  }
  return 0;
}
