#pragma once
// The tool-call reader: the one place where the three forms in which a model
// answer calls a tool are recognised, and where the marker form is written.
//
//   marker line      __TOOL_CALL__:name:arguments      (up to the line's end)
//   fenced shell     ```shell / ```bash / ```sh, the command, ```
//   fenced tool_call ```tool_call, a JSON object {"server", "tool", "arguments"}, ```
//
// read() finds the first occurrence of each form and says what it holds and
// where (byte offsets into the answer). It runs nothing and decides nothing:
// the dispatcher tries the forms in the order marker, shell, tool_call and
// falls through when one names nothing it can run, so every form is read
// whatever the others hold. The agent loop names its tool steps from the
// same reading (step_label), by rules of its own that look at where the
// forms begin rather than at what ran.
//
// All functions are pure and may be called from any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// ToolCallBlock holds a JSON value.
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ai::tool_call {

inline constexpr std::string_view kMarker = "__TOOL_CALL__:";
inline constexpr std::string_view kFence = "```";
// The shell openers in the order they are tried.
inline constexpr std::array<std::string_view, 3> kShellOpeners = {"```shell", "```bash", "```sh"};
inline constexpr std::string_view kToolCallOpener = "```tool_call";
inline constexpr std::size_t npos = std::string_view::npos;

// The call line of the first marker, when it has the colon that ends the
// tool name. Name and arguments are exactly as written (no trimming); the
// arguments keep further colons and end at the line feed (a carriage return
// before it dropped), so JSON that goes on to later lines is cut off.
struct MarkerCall {
  std::string name;
  std::string arguments;
  std::size_t at = 0;            // where the marker starts
  std::size_t arguments_at = 0;  // where the arguments start
  std::size_t end = 0;           // the end of the call line
};

// The first usable fenced shell block: for each opener in order, its first
// occurrence and the next fence after it; the first with a command that is
// not only white space wins.
struct ShellBlock {
  std::string command;  // trimmed of white space
  std::string_view opener;
  std::size_t at = 0;   // where the opener starts
  std::size_t end = 0;  // just past the closing fence
};

// The first tool_call opener and the next fence after it.
struct ToolCallBlock {
  std::string content;  // the text between, trimmed of white space
  // The content parsed as JSON; when it does not parse, call is false and
  // the fields below are empty.
  bool call = false;
  std::string server;      // the string member "server", else empty
  std::string tool;        // the string member "tool", else empty
  core::Json arguments;    // the member "arguments" whatever its type, else an empty object
  std::size_t at = 0;      // where the opener starts
  std::size_t end = 0;     // just past the closing fence
};

// What one answer holds. The *_at fields give the first occurrence of each
// opener even when it starts no usable call (npos when absent).
struct Reading {
  std::size_t marker_at = npos;
  std::optional<MarkerCall> marker;
  std::array<std::size_t, 3> shell_opener_at{npos, npos, npos};
  std::optional<ShellBlock> shell;
  std::size_t tool_call_at = npos;
  std::optional<ToolCallBlock> tool_call;
};

Reading read(std::string_view answer);

// Each form on its own, as read() finds it.
std::optional<MarkerCall> read_marker(std::string_view answer);
std::optional<ShellBlock> read_shell_block(std::string_view answer);
std::optional<ToolCallBlock> read_tool_call_block(std::string_view answer);

// The argument text of a native tool call as the marker line carries it:
// text that parses as JSON is written compactly, keys in the order received,
// because the marker line ends at the first line feed and endpoints often
// send pretty-printed arguments; any other text stays exactly as received.
std::string compact_arguments(std::string_view arguments);

// The marker line for a native tool call of an endpoint, so the loops see
// only text; the arguments go through compact_arguments.
std::string marker_line(std::string_view name, std::string_view arguments);

// How the agent loop names a tool step, from the reading of its answer:
//   answer begins with the marker  the text between the marker and the next
//                                  colon of the answer (to its end without
//                                  one); input everything after that colon
//   a ```shell or ```bash opener   "shell", input the shell block's command
//   a ```tool_call opener          "mcp", no input
//   otherwise                      "tool", not counted among the tool calls
struct StepLabel {
  std::string name;
  bool counted = false;
  std::optional<std::string> input;
};
StepLabel step_label(std::string_view answer, const Reading& reading);

}  // namespace ai::tool_call
