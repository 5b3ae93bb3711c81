// The custom channel's settings as a stored text or a page argument: a text
// that reads must write back to a text that reads as the same record, and
// the parsed-argument reader must agree with the text reader.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "custom_channel/custom_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = custom_channel::read_config_text(text);
  if (auto doc = core::parse_json(text)) {
    auto from_value = core::JsonReader::value<custom_channel::CustomChannelConfig>(*doc->value, "", &*doc);
    if (from_value.has_value() != from_text.has_value()) std::abort();
  } else if (from_text) {
    std::abort();
  }
  if (!from_text) return 0;
  auto written = custom_channel::write_config_text(*from_text);
  if (!written) std::abort();
  auto again = custom_channel::read_config_text(*written);
  if (!again || !(*again == *from_text)) std::abort();
  return 0;
}
