#pragma once
// The options the search patterns are compiled with: a bad pattern or page
// gives a failed match, not a log line, within a bounded amount of memory.
#include <re2/re2.h>

namespace search {

inline RE2::Options pattern_options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace search
