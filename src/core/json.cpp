#include "core/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {

namespace {

// The parser quotes the last bytes it read, which may end inside a
// character and may be a whole 10 MB token; messages go into logs, answers
// and tool feedback for a model, so they go as text of a bounded size.
std::string error_text(const std::exception& e) { return quote_outside(utf8_sanitize(e.what())); }

// Escapes a JSON pointer reference token.
std::string escape_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// One open object or array. Only its own step of the path is kept, so a
// deep document costs memory in proportion to its depth, not its square.
struct Frame {
  bool is_object;
  std::string step;  // "/" + escaped token within the parent; "" for the root
  std::set<std::string> keys;
  std::string pending_key;  // object: key of the value being parsed
  std::size_t index = 0;    // array: index of the next element
};

struct TooDeep {};

std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string short_text(const std::string& s) {
  constexpr std::size_t kMax = 80;
  if (s.size() <= kMax) return s;
  return s.substr(0, kMax) + "...";
}

}  // namespace

namespace detail {
std::string child_path(const std::string& path, std::string_view key) {
  return path + "/" + escape_token(key);
}
std::string child_path(const std::string& path, std::size_t index) {
  return path + "/" + std::to_string(index);
}
const Json* array_element(const Json& node, std::size_t i) { return &node[i]; }
std::size_t array_size(const Json& node) { return node.size(); }
bool is_array(const Json& node) { return node.is_array(); }
bool is_null(const Json& node) { return node.is_null(); }
}  // namespace detail

std::optional<std::string> ParsedJson::duplicate_key_at(const std::string& path) const {
  if (!duplicate_paths.contains(path)) return std::nullopt;
  auto it = duplicate_keys.lower_bound(path + '\x1f');
  if (it == duplicate_keys.end()) return std::nullopt;
  std::string_view entry = *it;
  if (!entry.starts_with(path + '\x1f')) return std::nullopt;
  return std::string(entry.substr(path.size() + 1));
}

Result<ParsedJson> parse_json(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  std::vector<Frame> stack;
  // The step of the value about to start, within the enclosing frame.
  auto next_step = [&]() -> std::string {
    if (stack.empty()) return "";
    Frame& f = stack.back();
    if (f.is_object) return "/" + escape_token(f.pending_key);
    return "/" + std::to_string(f.index);
  };
  auto value_done = [&]() {
    if (!stack.empty() && !stack.back().is_object) stack.back().index++;
  };
  auto open = [&](bool is_object) {
    if (stack.size() >= max_depth) throw TooDeep{};
    stack.push_back(Frame{is_object, next_step(), {}, {}, 0});
  };
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open(true);
        break;
      case Json::parse_event_t::array_start:
        open(false);
        break;
      case Json::parse_event_t::key: {
        Frame& f = stack.back();
        f.pending_key = parsed.get<std::string>();
        if (f.keys.insert(f.pending_key).second) break;
        std::string path;
        for (const Frame& g : stack) path += g.step;
        if (!out.duplicate_paths.contains(path)) {
          out.duplicate_paths.insert(path);
          out.duplicate_keys.insert(path + '\x1f' + f.pending_key);
        }
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        stack.pop_back();
        value_done();
        break;
      case Json::parse_event_t::value:
        value_done();
        break;
    }
    return true;
  };
  try {
    auto value = std::make_shared<Json>(Json::parse(text.begin(), text.end(), cb));
    out.value = std::move(value);
  } catch (const TooDeep&) {
    return fail(too_deep_text(max_depth));
  } catch (const Json::exception& e) {
    return fail(error_text(e));
  }
  return out;
}

namespace {

template <class J>
Result<J> parse_bounded(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  typename J::parser_callback_t cb = [&](int, typename J::parse_event_t event, J&) {
    if (event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) {
      if (depth >= max_depth) throw TooDeep{};
      ++depth;
    } else if (event == J::parse_event_t::object_end || event == J::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return fail(too_deep_text(max_depth));
  } catch (const typename J::exception& e) {
    return fail(error_text(e));
  }
}

}  // namespace

Result<Json> parse_json_value(std::string_view text, std::size_t max_depth) {
  return parse_bounded<Json>(text, max_depth);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  return parse_bounded<OrderedJson>(text, max_depth);
}

std::optional<std::string> nesting_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return too_deep_text(max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

Result<Json> parse_json_strict(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->duplicate_keys.empty()) {
    const std::string& entry = *parsed->duplicate_keys.begin();
    return fail("duplicate field `" + entry.substr(entry.find('\x1f') + 1) + "`");
  }
  return *parsed->value;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + short_text(v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

JsonReader::JsonReader(const Json& node, std::string path, const ParsedJson* doc)
    : node_(node), path_(std::move(path)), doc_(doc) {}

void JsonReader::fail(std::string reason) {
  if (!error_) error_ = std::move(reason);
}

JsonReader& JsonReader::record(std::string_view expected) {
  if (!error_ && !node_.is_object()) {
    fail("invalid type: " + describe_json_value(node_) + ", expected " + std::string(expected));
  }
  return *this;
}

JsonReader& JsonReader::no_duplicates() {
  if (error_ || !doc_) return *this;
  if (auto key = doc_->duplicate_key_at(path_)) fail("duplicate field `" + *key + "`");
  return *this;
}

Status JsonReader::status() const {
  if (error_) return ::fail(*error_);
  return {};
}

const Json* JsonReader::member(std::string_view key) const {
  if (!node_.is_object()) return nullptr;
  auto it = node_.find(key);
  if (it == node_.end()) return nullptr;
  return &*it;
}

namespace {
Status type_error(const JsonReader& ctx, const char* expected) {
  return fail("invalid type: " + describe_json_value(ctx.node()) + ", expected " + expected);
}
Status range_error(const JsonReader& ctx, const char* expected) {
  return fail("invalid value: " + describe_json_value(ctx.node()) + ", expected " + expected);
}

// Integers arrive as signed or, above INT64_MAX, unsigned; fractions never count.
template <class I>
Status read_integer(const JsonReader& ctx, I& out, const char* expected) {
  const Json& v = ctx.node();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return range_error(ctx, expected);
    out = static_cast<I>(x);
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return range_error(ctx, expected);
    out = static_cast<I>(x);
    return {};
  }
  return type_error(ctx, expected);
}
}  // namespace

Status read_value(const JsonReader& ctx, std::string& out) {
  if (!ctx.node().is_string()) return type_error(ctx, "a string");
  out = ctx.node().get<std::string>();
  return {};
}
Status read_value(const JsonReader& ctx, int64_t& out) { return read_integer(ctx, out, "i64"); }
Status read_value(const JsonReader& ctx, int32_t& out) { return read_integer(ctx, out, "i32"); }
Status read_value(const JsonReader& ctx, uint32_t& out) { return read_integer(ctx, out, "u32"); }
Status read_value(const JsonReader& ctx, uint64_t& out) { return read_integer(ctx, out, "u64"); }
Status read_value(const JsonReader& ctx, double& out) {
  if (!ctx.node().is_number()) return type_error(ctx, "f64");
  out = ctx.node().get<double>();
  return {};
}
Status read_value(const JsonReader& ctx, float& out) {
  if (!ctx.node().is_number()) return type_error(ctx, "f32");
  out = static_cast<float>(ctx.node().get<double>());
  return {};
}
Status read_value(const JsonReader& ctx, bool& out) {
  if (!ctx.node().is_boolean()) return type_error(ctx, "a boolean");
  out = ctx.node().get<bool>();
  return {};
}
Status read_value(const JsonReader& ctx, Json& out) {
  out = ctx.node();
  return {};
}

}  // namespace core
