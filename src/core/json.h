#pragma once
// JSON helpers shared by every module: a parser that notes duplicate keys,
// std::optional conversions, the lenient member readers, and JsonReader, the
// one way records are read from JSON with reasons worded the same everywhere.
//
// Wording of reasons (the page sees them behind the adaptor's prefix):
//   invalid type: string "5", expected i64
//   invalid value: integer `3000000000`, expected i32
//   missing field `name`
//   duplicate field `apiKey`
// All functions are thread-safe; a JsonReader belongs to one thread.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/result.h"

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJsonType>
  static void to_json(BasicJsonType& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  template <typename BasicJsonType>
  static void from_json(const BasicJsonType& j, std::optional<T>& value) {
    if (j.is_null()) {
      value = std::nullopt;
    } else {
      value = j.template get<T>();
    }
  }
};
}  // namespace nlohmann

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A parsed document plus the JSON pointers of the objects in which a key
// appeared twice (the later value wins in `value`).
struct ParsedJson {
  std::shared_ptr<const Json> value;
  std::set<std::string> duplicate_paths;  // e.g. "" (root), "/input", "/steps/2"
  std::set<std::string> duplicate_keys;   // "path\x1fkey" for the first duplicate of each object
  // The first duplicated key of the object at path, if any.
  std::optional<std::string> duplicate_key_at(const std::string& path) const;
};

// How deep objects and arrays may nest in outside JSON text.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses text; a syntax error answers the parser's message (with position),
// and text nested deeper than max_depth answers "nested deeper than N
// levels" without being read further. Memory stays linear in the text.
Result<ParsedJson> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same depth rule and error texts for text whose duplicate keys do not
// matter, without keeping track of where each value sits. Plain documents
// (no fractions) are read by a quicker reader of its own, to the same values.
Result<Json> parse_json_value(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same for documents whose object members keep the order of the text.
Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// "nested deeper than N levels" when text opens more than max_depth arrays
// and objects at once (counted outside strings, whatever else is wrong with
// it), nothing otherwise: a check for text that is stored without being read.
std::optional<std::string> nesting_error(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses text and fails on a duplicate key anywhere ("duplicate field `k`").
Result<Json> parse_json_strict(std::string_view text);

// "string \"5\"", "integer `7`", "floating point `5.5`", "boolean `true`",
// "null", "map", "sequence": how reasons name the value found.
std::string describe_json_value(const Json& value);

// The one writer of answers, events and stored JSON: compact text in which
// bytes that are not UTF-8 become U+FFFD, so one bad byte from outside never
// fails a listing, an event or a status.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

// Lenient readers of outside JSON, for answers and events whose members may
// be missing or of another kind: such a member reads as absent (null or
// nothing), never as a failure. A value that is no object has no members;
// an empty text is a text.
enum class JsonKind { any, object, array, string, boolean, number };
// The member `key` of value when it is of the kind, else null.
const Json* member(const Json& value, std::string_view key, JsonKind kind = JsonKind::any);
// The member at a path of object members with the keys joined by dots
// ("content.richText"), when it is of the kind, else null.
const Json* member_at(const Json& value, std::string_view dotted_path, JsonKind kind = JsonKind::any);
// The member `key` when it is a text, else nothing.
std::optional<std::string> text_member(const Json& value, std::string_view key);
// The member at a dotted path when it is a text, else nothing.
std::optional<std::string> text_at(const Json& value, std::string_view dotted_path);

// Reads typed values out of a JSON document. Every read records the first
// failure only; later reads become no-ops once one has failed.
class JsonReader {
 public:
  // `node` is read; `path` is its JSON pointer within `doc` (for duplicate
  // detection); `doc` may be null when duplicates do not matter.
  JsonReader(const Json& node, std::string path = "", const ParsedJson* doc = nullptr);

  // Opens the node as a record named `expected` ("struct AppConfig"); a
  // non-object fails with "invalid type: ..., expected struct AppConfig".
  JsonReader& record(std::string_view expected);
  // Fails when the record's object had a key twice.
  JsonReader& no_duplicates();

  // Required member: missing -> "missing field `key`".
  template <class T>
  JsonReader& req(std::string_view key, T& out);
  // Optional member: missing or null -> nullopt.
  template <class T>
  JsonReader& opt(std::string_view key, std::optional<T>& out);
  // Optional member with a default for missing or null.
  template <class T>
  JsonReader& opt_or(std::string_view key, T& out, T fallback);

  bool ok() const { return !error_; }
  // The first failure, or success.
  Status status() const;
  const std::optional<std::string>& error() const { return error_; }

  // Reads a single value of type T (the whole node).
  template <class T>
  static Result<T> value(const Json& node, const std::string& path = "",
                         const ParsedJson* doc = nullptr);

  const Json& node() const { return node_; }
  const std::string& path() const { return path_; }
  const ParsedJson* doc() const { return doc_; }
  void fail(std::string reason);

 private:
  const Json* member(std::string_view key) const;
  const Json& node_;
  std::string path_;
  const ParsedJson* doc_;
  std::optional<std::string> error_;
};

// Value readers. Records provide `void read_json(core::JsonReader&, T&)` found
// by argument-dependent lookup; it calls reader.record(...) first.
Status read_value(const JsonReader& ctx, std::string& out);
Status read_value(const JsonReader& ctx, int64_t& out);
Status read_value(const JsonReader& ctx, int32_t& out);
Status read_value(const JsonReader& ctx, uint32_t& out);
Status read_value(const JsonReader& ctx, uint64_t& out);
Status read_value(const JsonReader& ctx, double& out);
Status read_value(const JsonReader& ctx, float& out);
Status read_value(const JsonReader& ctx, bool& out);
Status read_value(const JsonReader& ctx, Json& out);

template <class T>
Status read_value(const JsonReader& ctx, std::vector<T>& out);
template <class T>
Status read_value(const JsonReader& ctx, std::optional<T>& out);
// A JSON array of exactly as many elements as the tuple has members.
template <class... T>
Status read_value(const JsonReader& ctx, std::tuple<T...>& out);

// The path of a member or an element below `path`, in the form a reader's
// path takes (a JSON pointer: "/a/0", with "~" and "/" escaped in keys);
// for a reader made by hand of a part of a document, so that a duplicate
// key in it is still found.
std::string child_path(const std::string& path, std::string_view key);
std::string child_path(const std::string& path, std::size_t index);

namespace detail {
const Json* array_element(const Json& node, std::size_t i);
std::size_t array_size(const Json& node);
bool is_array(const Json& node);
bool is_null(const Json& node);

template <class T>
concept JsonRecord = requires(JsonReader& r, T& t) { read_json(r, t); };
}  // namespace detail

template <class T>
  requires detail::JsonRecord<T>
Status read_value(const JsonReader& ctx, T& out) {
  JsonReader r(ctx.node(), ctx.path(), ctx.doc());
  read_json(r, out);
  return r.status();
}

template <class T>
Status read_value(const JsonReader& ctx, std::vector<T>& out) {
  if (!detail::is_array(ctx.node())) {
    return fail("invalid type: " + describe_json_value(ctx.node()) + ", expected a sequence");
  }
  out.clear();
  std::size_t n = detail::array_size(ctx.node());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    JsonReader element(*detail::array_element(ctx.node(), i), child_path(ctx.path(), i),
                       ctx.doc());
    T item{};
    if (auto s = read_value(element, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Status read_value(const JsonReader& ctx, std::optional<T>& out) {
  if (detail::is_null(ctx.node())) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = read_value(ctx, v); !s) return s;
  out = std::move(v);
  return {};
}

template <class... T>
Status read_value(const JsonReader& ctx, std::tuple<T...>& out) {
  constexpr std::size_t n = sizeof...(T);
  const std::string expected = "expected a tuple of size " + std::to_string(n);
  if (!detail::is_array(ctx.node())) {
    return fail("invalid type: " + describe_json_value(ctx.node()) + ", " + expected);
  }
  if (const std::size_t size = detail::array_size(ctx.node()); size != n) {
    return fail("invalid length " + std::to_string(size) + ", " + expected);
  }
  Status status;
  auto read_at = [&](std::size_t i, auto& member) {
    if (!status) return;
    JsonReader element(*detail::array_element(ctx.node(), i), child_path(ctx.path(), i),
                       ctx.doc());
    status = read_value(element, member);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_at(I, std::get<I>(out)), ...);
  }(std::index_sequence_for<T...>{});
  return status;
}

template <class T>
JsonReader& JsonReader::req(std::string_view key, T& out) {
  if (error_) return *this;
  const Json* m = member(key);
  if (!m) {
    fail("missing field `" + std::string(key) + "`");
    return *this;
  }
  JsonReader child(*m, child_path(path_, key), doc_);
  if (auto s = read_value(child, out); !s) fail(s.error());
  return *this;
}

template <class T>
JsonReader& JsonReader::opt(std::string_view key, std::optional<T>& out) {
  if (error_) return *this;
  const Json* m = member(key);
  if (!m || detail::is_null(*m)) {
    out.reset();
    return *this;
  }
  JsonReader child(*m, child_path(path_, key), doc_);
  T v{};
  if (auto s = read_value(child, v); !s) {
    fail(s.error());
  } else {
    out = std::move(v);
  }
  return *this;
}

template <class T>
JsonReader& JsonReader::opt_or(std::string_view key, T& out, T fallback) {
  std::optional<T> v;
  opt(key, v);
  out = v ? std::move(*v) : std::move(fallback);
  return *this;
}

template <class T>
Result<T> JsonReader::value(const Json& node, const std::string& path, const ParsedJson* doc) {
  JsonReader r(node, path, doc);
  T out{};
  if (auto s = read_value(r, out); !s) return ::fail(s.error());
  return out;
}

// Parses text and reads it as T (duplicate keys visible to the record's
// reader); a syntax error answers the parser's message.
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return ::fail(doc.error());
  return JsonReader::value<T>(*doc->value, "", &*doc);
}

}  // namespace core
