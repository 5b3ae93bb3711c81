/*
 * Builds the JSON-RPC messages sent to a server, sorts out the lines that come back, and cuts
 * configured argument text into words. An incoming line is parsed by read_answer_line, passed as a
 * value to read_answer_value, and unless it is skipped there, reduced by interpret_answer to a
 * result or an error text. The two splitters differ in strictness: the shell one can fail on
 * broken quoting, the white-space one accepts any text. The functions share no state, so callers
 * supply the request id to match.
 */
#include "mcp/protocol.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace mcp {

core::Json build_request(uint64_t id, std::string_view method, const core::Json& params) {
  // Json keeps object keys sorted, which is the order servers are sent.
  core::Json request = core::Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params.is_null() ? core::Json::object() : params;
  return request;
}

core::Json initialized_notification() {
  return core::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

core::Json initialize_params() {
  return core::Json{{"protocolVersion", std::string(kProtocolVersion)},
                    {"capabilities", {{"tools", core::Json::object()}}},
                    {"clientInfo", {{"name", "sorvanebot"}, {"version", "1.0.0"}}}};
}

// The error is looked up first, so an answer carrying both keys fails. A value that is no object,
// such as a bare 7, succeeds with null.
Result<core::Json> interpret_answer(const core::Json& answer) {
  if (!answer.is_object()) return core::Json();
  if (auto e = answer.find("error"); e != answer.end()) {
    return fail("MCP error: " + core::quote_outside(core::dump_compact(*e)));
  }
  if (auto r = answer.find("result"); r != answer.end()) return *r;
  return core::Json();
}

LineOutcome read_answer_line(std::string_view line, uint64_t id) {
  auto read = core::parse_json_value(line);
  if (!read) {
    return Result<core::Json>(fail("Failed to parse response: " + read.error() + " - Raw: " +
                                   core::quote_outside(core::trim_white_space(line))));
  }
  return read_answer_value(*read, id);
}

LineOutcome read_answer_value(const core::Json& value, uint64_t id) {
  if (value.is_object()) {
    // Tested before the id, because a server numbers its own requests and may reuse ours:
    // {"id":3,"method":"x"} is skipped even while answer 3 is awaited.
    if (value.contains("method")) return SkipLine{};
    auto it = value.find("id");
    if (it != value.end() && it->is_number()) {
      // The sign is checked before the cast, since -1 would turn into the largest uint64_t. An id
      // of 3.0 matches 3. A missing, null or text id never gets here, so that value counts as the
      // answer.
      bool same = it->is_number_unsigned()   ? it->get<uint64_t>() == id
                  : it->is_number_integer() ? it->get<int64_t>() >= 0 && uint64_t(it->get<int64_t>()) == id
                                            : it->get<double>() == double(id);
      if (!same) return SkipLine{};
    }
  }
  return interpret_answer(value);
}

Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that "" still yields an empty argument. It also makes #
  // literal inside a word: a#b stays whole.
  bool in_word = false;
  std::size_t i = 0, n = text.size();
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return fail("missing escaped character after a trailing backslash");
      // A backslash before a line break joins the lines.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return fail("missing closing single quote");
      // Everything up to the closing quote is literal, backslashes included. Neighbouring pieces
      // join: a'b c'd gives the single word ab cd.
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      in_word = true;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          // Inside double quotes a backslash escapes only these four characters. Before any other
          // it is kept, so "\d" gives both the backslash and the d.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) return fail("missing closing double quote");
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  // Text need not end in a blank, so the last word is still pending here.
  end_word();
  return words;
}

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, which must not add an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string format_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k) out += ", ";
    // Dumping each argument as JSON escapes quotes within it, so the borders between arguments
    // stay visible.
    out += core::dump_compact(core::Json(args[k]));
  }
  return out + "]";
}

}  // namespace mcp
