#pragma once
// What a channel's manager is made with, one shape for every channel: the
// clock of its waits, the CA file its TLS trusts, the handler of one message
// and the debug log its connection writes. The program leaves them at their
// defaults; tests and benchmarks set what they stand in for.
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/debug_log.h"

namespace core {

template <class Handler>
struct ChannelOptions {
  Clock* clock = nullptr;               // null: the real clock; must outlive the manager's tasks
  std::optional<std::string> ca_file;   // set: TLS is checked against this CA file only
  Handler handler;                      // empty: the channel's own handler
  std::optional<DebugLog> debug_log;    // empty: the log the channel names (a channel without one reads none)
  Clock& clock_or_real() const { return clock ? *clock : real_clock(); }
};

}  // namespace core
