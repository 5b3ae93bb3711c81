/*
 * Finds tool calls by plain text search and cuts them out by byte offset. The helpers for the
 * marker and tool_call forms take a position already found, so the single readers and read()
 * follow the same rules, and read() can report an opener even when no usable call follows it. In
 * the other direction, marker_line writes a native call as a line that the marker reader takes
 * apart again. step_label needs the answer together with the Reading made from it.
 */
#include "ai/tool_call.h"

#include "ai/diag.h"
#include "core/text.h"

namespace ai::tool_call {

namespace {

std::optional<MarkerCall> marker_from(std::string_view answer, std::size_t at) {
  if (at == npos) return std::nullopt;
  std::size_t end = answer.find('\n', at);
  std::string_view line = answer.substr(at, end == npos ? npos : end - at);
  // Only a carriage return in front of a line feed is dropped; one at the very end of the answer
  // stays in the arguments.
  if (end != npos && line.ends_with('\r')) line.remove_suffix(1);
  std::size_t name_at = kMarker.size();
  // The search starts behind the marker because the marker itself contains a colon. These offsets
  // count from the line's start, hence the added `at` below. For "__TOOL_CALL__:list:{}" at offset
  // 0 the name starts at 14, the colon is at 18, the arguments start at 19 and the line ends at
  // 21.
  std::size_t colon = line.find(':', name_at);
  if (colon == npos) return std::nullopt;
  return MarkerCall{std::string(line.substr(name_at, colon - name_at)), std::string(line.substr(colon + 1)),
                    at, at + colon + 1, at + line.size()};
}

std::optional<ToolCallBlock> tool_call_from(std::string_view answer, std::size_t at) {
  if (at == npos) return std::nullopt;
  std::size_t body = at + kToolCallOpener.size();
  std::size_t close = answer.find(kFence, body);
  if (close == npos) return std::nullopt;
  ToolCallBlock block;
  block.content = std::string(core::trim_white_space(answer.substr(body, close - body)));
  block.at = at;
  block.end = close + kFence.size();
  auto read = core::parse_json_value(block.content);
  // A closed block with unreadable JSON is still returned, with its content and position, so
  // callers can tell it from a missing block.
  if (!read) return block;
  const core::Json& parsed = *read;
  block.call = true;
  block.server = core::text_member(parsed, "server").value_or("");
  block.tool = core::text_member(parsed, "tool").value_or("");
  const core::Json* given = detail::member(parsed, "arguments");
  block.arguments = given ? *given : core::Json::object();
  return block;
}

}  // namespace

std::optional<MarkerCall> read_marker(std::string_view answer) { return marker_from(answer, answer.find(kMarker)); }

std::optional<ShellBlock> read_shell_block(std::string_view answer) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::string_view opener : kShellOpeners) {
    std::size_t at = answer.find(opener);
    // "```sh" followed by a letter opens some other block ("```shell").
    while (opener == "```sh" && at != npos && at + opener.size() < answer.size() &&
           is_letter(answer[at + opener.size()])) {
      at = answer.find(opener, at + 1);
    }
    if (at == npos) continue;
    std::size_t body = at + opener.size();
    std::size_t close = answer.find(kFence, body);
    if (close == npos) continue;
    std::string_view command = core::trim_white_space(answer.substr(body, close - body));
    // The opener is a view of a constant, so the block does not depend on the answer's lifetime.
    if (!command.empty()) return ShellBlock{std::string(command), opener, at, close + kFence.size()};
  }
  return std::nullopt;
}

std::optional<ToolCallBlock> read_tool_call_block(std::string_view answer) {
  return tool_call_from(answer, answer.find(kToolCallOpener));
}

Reading read(std::string_view answer) {
  Reading r;
  r.marker_at = answer.find(kMarker);
  r.marker = marker_from(answer, r.marker_at);
  // These are raw finds: "```sh" is the beginning of "```shell", so the third entry is also set
  // for a "```shell" block. That is why step_label looks only at the first two.
  for (std::size_t i = 0; i < kShellOpeners.size(); ++i) r.shell_opener_at[i] = answer.find(kShellOpeners[i]);
  r.shell = read_shell_block(answer);
  r.tool_call_at = answer.find(kToolCallOpener);
  r.tool_call = tool_call_from(answer, r.tool_call_at);
  return r;
}

std::string compact_arguments(std::string_view arguments) {
  // The shared parser first, for its depth limit; then once more keeping the
  // model's key order.
  if (!core::parse_json_value(arguments)) return std::string(arguments);
  // A JSON exception in here falls through to the return of the unchanged text.
  try {
    auto ordered = core::OrderedJson::parse(arguments);
    // Line breaks between members vanish and those inside strings are written as escapes, so the
    // result fits on one line. An object with "b" before "a" keeps that order.
    return core::dump_compact(ordered);
  } catch (const core::OrderedJson::exception&) {
  }
  return std::string(arguments);
}

// The name must contain no colon, since the reader ends it at the first one.
std::string marker_line(std::string_view name, std::string_view arguments) {
  std::string line(kMarker);
  line.append(name).append(":").append(compact_arguments(arguments));
  return line;
}

StepLabel step_label(std::string_view answer, const Reading& reading) {
  if (reading.marker_at == 0) {
    // The name may run past the call line: the label looks at the whole answer.
    std::size_t colon = answer.find(':', kMarker.size());
    StepLabel label{std::string(answer.substr(kMarker.size(), colon == npos ? npos : colon - kMarker.size())),
                    true, std::nullopt};
    if (colon != npos) label.input = std::string(answer.substr(colon + 1));
    return label;
  }
  // "```sh" alone names no shell step.
  if (reading.shell_opener_at[0] != npos || reading.shell_opener_at[1] != npos) {
    // The opener alone makes it a shell step; the input stays empty when no usable block was read.
    return {"shell", true, reading.shell ? std::optional<std::string>(reading.shell->command) : std::nullopt};
  }
  // The opener is enough here too, even if its block is unclosed or does not parse.
  if (reading.tool_call_at != npos) return {"mcp", true, std::nullopt};
  return {"tool", false, std::nullopt};
}

}  // namespace ai::tool_call
