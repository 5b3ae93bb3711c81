#pragma once
// Syntax checks of browser page scripts with `node --check`, before any
// browser runs them. Each source is the text of one function and is checked
// wrapped as a function expression.
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One `node --check` over all sources at once; when that fails, each is
// checked alone. Answers (name, node's error text) for each that fails, or a
// single ("node", error) when node itself cannot run.
std::vector<std::pair<std::string, std::string>> node_check_functions(
    const std::vector<std::pair<std::string, std::string>>& named_sources);

}  // namespace testing_support
