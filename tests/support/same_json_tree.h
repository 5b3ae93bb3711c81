// Two JSON values alike down to their types and member order: 5 read as
// unsigned is not 5 as signed, and {"a":1,"b":2} is not {"b":2,"a":1}.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace test_support {

inline bool same_json_tree(const core::Json& a, const core::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_json_tree(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_json_tree(a[k], b[k])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace test_support
