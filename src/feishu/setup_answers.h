#pragma once
// How the Feishu one-click setup reads its page scripts' answers: the
// texts it takes from them, what it writes of them to its logs, and when a
// console API call counts as done.
//
// Pure functions; any thread.
#include <string>
#include <string_view>

#include "core/json.h"

namespace feishu::setup {

// The member as compact JSON text for a log line; a missing one is the JSON
// string "?".
std::string shown_member(const core::Json& answer, std::string_view key);

// A console API answer {ok, status, code, msg} counts as done only when
// "ok" is true and the body's "code" is absent, null or 0: the console also
// refuses with HTTP 200 and a code of its own.
bool console_call_done(const core::Json& answer);

// "status=S, code=C, msg=M" (without the code part when !with_code), each
// as shown_member writes it.
std::string console_call_details(const core::Json& answer, bool with_code);

// The credentials answer as compact JSON with its "app_secret" left out.
std::string credentials_for_log(const core::Json& answer);

// Whether the member is the JSON value true.
bool is_true(const core::Json& answer, std::string_view key);

}  // namespace feishu::setup
