#pragma once
// The desktop automation commands: application control, screen and window
// capture, simulated input and step sequences that run several of these
// one after the other and report each step.
//
// Threads: every command here starts child processes, waits or drives the
// display, so all are served on the blocking pool while the page sees them
// as synchronous; the main thread never waits for them. On a pool thread a
// window capture takes the display's window path first, with the
// screencapture fallback after a failure. Nothing here holds a lock or keeps
// state between calls; any thread may call run_automation_sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace core {
class Clock;
}

namespace commands::automation {

// One step: what to do and its parameters (any JSON value; an object for
// every known action). Both keys are required; others are ignored.
struct AutomationStep {
  std::string action;
  core::Json params;
};
void read_json(core::JsonReader& reader, AutomationStep& step);

struct AutomationResult {
  bool success = false;
  uint64_t steps_completed = 0;
  std::vector<std::string> results;       // one line per completed step
  std::optional<std::string> error;
  std::optional<std::string> screenshot;  // base64 PNG of the last screenshot step
};
void to_json(core::OrderedJson& j, const AutomationResult& r);

// Runs the steps in order until one fails. A "wait" step sleeps on the
// calling thread through the clock for as long as it asks, without bound.
AutomationResult run_automation_sequence(const std::vector<AutomationStep>& steps, core::Clock& clock);

}  // namespace commands::automation
