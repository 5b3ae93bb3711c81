#pragma once
// A line of the brain's own work on standard error.
#include <string>

#include "core/diag.h"

namespace brain_thinking {

inline void brain_line(const std::string& text) { core::diag("[BrainThinker] " + text); }

}  // namespace brain_thinking
