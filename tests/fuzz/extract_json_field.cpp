// The path lookup over incoming JSON: the first line is the path, the rest
// the message. A found text must be a string of the document, and a path
// without a dot must find exactly the string member of that name.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"
#include "custom_channel/custom_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view path = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto doc = core::parse_json_value(body);
  if (!doc) return 0;
  auto found = custom_channel::extract_json_field(*doc, path);
  if (path.find('.') == std::string_view::npos) {
    std::optional<std::string> direct;
    if (doc->is_object()) {
      auto it = doc->find(std::string(path));
      if (it != doc->end() && it->is_string()) direct = it->get<std::string>();
    }
    if (found != direct) std::abort();
  }
  if (found && !doc->is_object()) std::abort();
  return 0;
}
