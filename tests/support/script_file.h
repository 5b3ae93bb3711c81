#pragma once
// For the peer programs: the JSON object a --script file holds.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// None, after a line on standard error naming `program`, when the file cannot
// be read or does not hold an object.
inline std::optional<nlohmann::json> read_script_file(const std::string& file, const std::string& program) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto script = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || !script.is_object()) {
    std::cerr << program << ": cannot read the script " << file << "\n";
    return std::nullopt;
  }
  return script;
}

}  // namespace testing_support
