// Model answers flattened for chat channels.
#include <cstdint>
#include <string_view>

#include "ai/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ai::strip_markdown_for_chat(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
