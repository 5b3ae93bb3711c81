#pragma once
// Developer diagnostics of the AI engine: one line each on standard error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ai::detail {

void diag(std::string_view line);

// A token count when the value is a non-negative JSON integer (its low 32
// bits), else nothing.
std::optional<uint32_t> token_count(const core::Json* value);

// "Some(n)" or "None", for the parsed-token lines.
std::string show_count(const std::optional<uint32_t>& count);

// The member of an object, or null when the value is no object or lacks it.
const core::Json* member(const core::Json& value, std::string_view key);

}  // namespace ai::detail
