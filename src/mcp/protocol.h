#pragma once
// The JSON-RPC messages spoken to MCP servers, the reading of their answers
// and the splitting of a server's argument text. No I/O here; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ServerLine holds a JSON value, which needs the complete type.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

namespace mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// {"id","jsonrpc","method","params"} with the keys in ascending byte order;
// absent params are sent as {}.
core::Json build_request(uint64_t id, std::string_view method, const core::Json& params);

// The initialized notification: no id, no params.
core::Json initialized_notification();

// The handshake's parameter object.
core::Json initialize_params();

// An answer's outcome: "MCP error: " + the compact "error" value (cut as
// quoted outside text) when the object has "error" (null included), else a
// copy of "result", else null.
Result<core::Json> interpret_answer(const core::Json& answer);

// One line a server wrote while an exchange waits for answer `id`.
struct SkipLine {};  // a notification, a request of the server or another id's answer
using LineOutcome = std::variant<SkipLine, Result<core::Json>>;

// Everything but a skipped line is the answer: a line that does not parse
// fails with "Failed to parse response: " + the reader's text + " - Raw: "
// + the trimmed line as core::quote_outside cuts it (an empty line is a
// closed stream).
LineOutcome read_answer_line(std::string_view line, uint64_t id);

// The same for a value already read: a notification, a request of the
// server or another id's answer is skipped; anything else is interpreted.
LineOutcome read_answer_value(const core::Json& value, uint64_t id);

// Where a line of a server goes when several requests may wait at once.
struct ServerLine {
  enum class To {
    nobody,  // a notification or request of the server, or an id no request of ours has
    id,      // the answer to request `id`
    oldest,  // no usable id (an unreadable line too): the oldest waiting request's
  };
  To to = To::nobody;
  uint64_t id = 0;
  Result<core::Json> outcome;  // what it means for that request, as read_answer_line says
};
ServerLine read_server_line(std::string_view line);

// POSIX shell words: blanks separate words, single and double quotes and
// backslash escapes work as in a shell, a word starting with "#" starts a
// comment up to the end of the line. Nothing is expanded. Fails on an
// unclosed quote or a trailing backslash.
Result<std::vector<std::string>> split_shell_words(std::string_view text);

// Words at runs of white space, quotes kept as they are.
std::vector<std::string> split_white_space(std::string_view text);

// ["a", "b"]: the form in which start-up logs show an argument list.
std::string format_arg_list(const std::vector<std::string>& args);

}  // namespace mcp
