#pragma once
// The decision-object search written the plain way: a fresh scan from
// every "{" (quadratic). The oracle that extract_last_json is checked
// against; header-only so that fuzz targets can use it.
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

inline std::optional<std::string> direct_last_json(std::string_view text) {
  std::optional<std::string> result;
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (text[start] != '{') continue;
    int depth = 0;
    bool in_string = false, escape = false;
    for (std::size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (escape) {
        escape = false;
      } else if (c == '"') {
        in_string = !in_string;
      } else if (c == '\\') {
        if (in_string) escape = true;
      } else if (in_string) {
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          std::string candidate(text.substr(start, i - start + 1));
          if (candidate.find("action_type") != std::string::npos) result = std::move(candidate);
          break;
        }
      }
    }
  }
  return result;
}

}  // namespace testing_support
