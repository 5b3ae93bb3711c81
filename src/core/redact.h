#pragma once
// Redaction of secrets inside command lines that go to log lines. The
// command itself is never changed; only what is logged.
#include <string>
#include <string_view>

namespace core {

// The line with the whole value after every sshpass "-p" (also "-pVALUE")
// replaced by "...".
std::string redact_sshpass_password(std::string_view line);

}  // namespace core
