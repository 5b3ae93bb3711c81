#pragma once
// Developer diagnostics of the AI engine (one line each on standard error)
// and the small readers its endpoint calls share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/diag.h"
#include "core/json.h"
#include "core/result.h"

namespace core::http {
struct Response;
}

namespace ai::detail {

// One line on standard error (core/diag.h).
using core::diag;

// A token count when the value is a non-negative JSON integer (its low 32
// bits), else nothing.
std::optional<uint32_t> token_count(const core::Json* value);

// "Some(n)" or "None", for the parsed-token lines.
std::string show_count(const std::optional<uint32_t>& count);

// The member of an object, or null when the value is no object or lacks it.
using core::member;
// A member that is a JSON integer in the signed 64-bit range (fractions,
// strings and larger numbers are none).
std::optional<int64_t> int64_member(const core::Json& value, std::string_view key);

// The JSON document of an endpoint's answer, or why there is none; a status
// outside 200..299 fails with "API 返回错误 " and the body. With print_error
// the status is also written as the line "{api} API error: ...".
Result<core::Json> read_answer(const core::http::Response& response, std::string_view api, bool print_error);

}  // namespace ai::detail
