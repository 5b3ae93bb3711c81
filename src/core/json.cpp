/*
 * Parses JSON text into nlohmann values under a nesting limit, and reads values into typed fields
 * with readable errors. parse_json follows nlohmann's callbacks to note repeated keys by path;
 * parse_json_value first tries a hand-written recursive reader and, when that declines, has
 * nlohmann read the text again from its first byte; parse_ordered_json uses nlohmann alone. A
 * JsonReader ties a node to its path, which must be spelled as parse_json spells it or the
 * duplicate lookup finds nothing. It keeps its first error until status() is asked for.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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
  // Each input character is replaced once, so the "~" of a written "~1" is not escaped again:
  // "a/b~c" becomes "a~1b~0c".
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
  // The keys met so far in this object; a failed insert is how a repeat is noticed. Stays empty
  // for an array.
  std::set<std::string> keys;
  std::string pending_key;  // object: key of the value being parsed
  std::size_t index = 0;    // array: index of the next element
};

// Thrown from inside a parser callback to end the parse. Answering false there would only drop the
// value and let nlohmann read on. It has no base class, so the handlers for nlohmann's exceptions
// do not take it.
struct TooDeep {};

std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

// Cuts by bytes: a text of 80 passes unchanged, a longer one becomes its first 80 and three dots.
std::string short_text(const std::string& s) {
  constexpr std::size_t kMax = 80;
  if (s.size() <= kMax) return s;
  return s.substr(0, kMax) + "...";
}

}  // namespace

// Builds paths in the same form as the steps parse_json joins, the root being "". A path put
// together any other way would miss the entries in duplicate_paths.
std::string child_path(const std::string& path, std::string_view key) {
  return path + "/" + escape_token(key);
}
std::string child_path(const std::string& path, std::size_t index) {
  return path + "/" + std::to_string(index);
}

namespace detail {
// The const operator[] does not check its index, so i must be below array_size(node). The pointer
// leads into node and is good only while that array stays unchanged.
const Json* array_element(const Json& node, std::size_t i) { return &node[i]; }
// nlohmann counts null as 0 elements and a scalar as 1, so a size says nothing about the type;
// is_array answers that.
std::size_t array_size(const Json& node) { return node.size(); }
bool is_array(const Json& node) { return node.is_array(); }
bool is_null(const Json& node) { return node.is_null(); }
}  // namespace detail

// Entries are the path, the byte 0x1f and the key. For the path "/a/1" the search starts at "/a/1"
// plus 0x1f, the smallest entry that path can have, and an entry ending in "x" yields "x".
std::optional<std::string> ParsedJson::duplicate_key_at(const std::string& path) const {
  if (!duplicate_paths.contains(path)) return std::nullopt;
  auto it = duplicate_keys.lower_bound(path + '\x1f');
  if (it == duplicate_keys.end()) return std::nullopt;
  std::string_view entry = *it;
  // lower_bound may land on an entry of a later path, so the prefix has to be checked before it is
  // cut off.
  if (!entry.starts_with(path + '\x1f')) return std::nullopt;
  return std::string(entry.substr(path.size() + 1));
}

// Repeated keys do not fail this parse: they are recorded beside the value, and the caller
// decides. Take {"a":[{},{"x":1,"x":2}]}: the open frames hold the steps "", "/a" and "/1" when
// the second "x" arrives, so the path "/a/1" is recorded with the key "x".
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
  // Runs once for each finished value, scalar or container. Only arrays count; an object's next
  // step comes from its pending key.
  auto value_done = [&]() {
    if (!stack.empty() && !stack.back().is_object) stack.back().index++;
  };
  auto open = [&](bool is_object) {
    // Tested before the push, so max_depth containers may be open at once: with a limit of 1, [1]
    // passes and [[1]] fails. Scalars never count as a level.
    if (stack.size() >= max_depth) throw TooDeep{};
    // The step is worked out while the parent is still on top of the stack; after the push it
    // would describe the new frame itself.
    stack.push_back(Frame{is_object, next_step(), {}, {}, 0});
  };
  // Answers true for every event, so nlohmann keeps the whole document and the callback only
  // watches.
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
        // Set for repeated keys too, since the value that follows may be a container that needs
        // this step.
        f.pending_key = parsed.get<std::string>();
        if (f.keys.insert(f.pending_key).second) break;
        std::string path;
        // The full path is joined only when a repeat turns up, so documents without one never pay
        // for it.
        for (const Frame& g : stack) path += g.step;
        // One key per path is kept: later repeats in the same object add nothing.
        if (!out.duplicate_paths.contains(path)) {
          out.duplicate_paths.insert(path);
          out.duplicate_keys.insert(path + '\x1f' + f.pending_key);
        }
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // The closed frame must go first, so that value_done advances the index of the parent and
        // not of the container that just ended.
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

// The nlohmann parse with a depth limit and no record of repeated keys, for either JSON type. The
// counter follows the same rule as the stack in parse_json: the container that would be number
// max_depth + 1 ends the parse.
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

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quick reader of the documents outside services send most: objects,
// arrays, strings, integers, true, false and null. nlohmann's lexer takes a
// few nanoseconds a byte, which is most of the time a megabyte reply costs.
// The reader takes only what nlohmann reads the same way, to the same
// values and types; for anything else (a fraction, a byte order mark,
// nesting at the limit, any error) it answers nothing and nlohmann reads
// the text again, so errors and their texts stay nlohmann's.
class PlainReader {
 public:
  // Keeps pointers into the text and no copy, so the text must outlive the reader. One reader
  // serves one document, as p_ only moves forward.
  PlainReader(std::string_view text, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        // Bounded by the usual limit too, so a caller's higher one never
        // makes this recursion deep.
        max_depth_(std::min(max_depth, kMaxJsonDepth)) {}

  // Trailing blanks are allowed, other trailing bytes are not: "1 2" reads 1, stops at the 2 and
  // answers nothing.
  std::optional<Json> document() {
    Json out;
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    // nlohmann ends the text at a NUL byte.
    if (p_ != end_ && *p_ != '\0') return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(unsigned char c) const { return p_ != end_ && *p_ == c; }
  // Compares only after the length check, so a text ending in "tru" is not read past its end. What
  // follows the word is left to the caller: in "truex" the "x" is refused there.
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  // Four hex digits, or -1.
  int hex4() {
    // p_ moves only when all four digits are good. "00e9" gives 14 * 16 + 9 = 233.
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(p_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }
  // The length of the well-formed UTF-8 character at p_ (a byte from 0x80
  // on), or 0: nlohmann refuses overlong forms, surrogates and code points
  // above U+10FFFF.
  std::size_t utf8_length() const {
    // Checks the distance to the end before reading the byte, so a character cut off by the end of
    // the text counts as malformed.
    const auto follows = [&](std::ptrdiff_t k, unsigned lo, unsigned hi) {
      return k < end_ - p_ && p_[k] >= lo && p_[k] <= hi;
    };
    const unsigned c = *p_;
    // Two-byte forms start at C2, because C0 and C1 could only lead overlong spellings of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    std::ptrdiff_t n = 0;
    if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // The second byte carries the remaining limits: E0 below A0 and F0 below 90 would be
      // overlong, ED above 9F would be a surrogate (ED A0 80 is U+D800), and F4 above 8F would
      // pass U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (!follows(1, lo, hi)) return 0;
    for (std::ptrdiff_t k = 2; k < n; ++k) {
      if (!follows(k, 0x80, 0xBF)) return 0;
    }
    return static_cast<std::size_t>(n);
  }
  // Writes one to four bytes without a bounds check. The caller has already ruled out surrogates
  // and values above U+10FFFF. U+20AC becomes E2 82 AC.
  static char* put_utf8(char* o, unsigned cp) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
  }
  // Decodes the string literal at p_ into o, which has room for the rest of
  // the text; answers the end of what it wrote, or null.
  char* string_into(char* o) {
    // The callers have seen the quote at p_, so this step needs no check.
    ++p_;  // the opening quote
    while (true) {
      if (p_ == end_) return nullptr;
      const unsigned c = *p_;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        *o++ = static_cast<char>(c);
        ++p_;
      } else if (c == '"') {
        ++p_;
        return o;
      } else if (c >= 0x80) {
        // Checked and copied as a whole character, so p_ never stops inside one.
        const std::size_t n = utf8_length();
        if (n == 0) return nullptr;
        std::memcpy(o, p_, n);
        o += n;
        p_ += n;
      } else if (c != '\\' || end_ - p_ < 2) {
        return nullptr;  // a control character, or a backslash at the end
      } else {
        const unsigned char e = p_[1];
        // Past the backslash and its letter before the switch, so hex4 starts at the first digit.
        p_ += 2;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            *o++ = static_cast<char>(e);
            break;
          case 'b':
            *o++ = '\b';
            break;
          case 'f':
            *o++ = '\f';
            break;
          case 'n':
            *o++ = '\n';
            break;
          case 'r':
            *o++ = '\r';
            break;
          case 't':
            *o++ = '\t';
            break;
          case 'u': {
            int cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return nullptr;
              p_ += 2;
              const int low = hex4();
              // A failed hex4 is -1 and so falls below the range as well.
              if (low < 0xDC00 || low > 0xDFFF) return nullptr;
              cp = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            } else if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
              return nullptr;
            }
            o = put_utf8(o, static_cast<unsigned>(cp));
            break;
          }
          default:
            return nullptr;
        }
      }
    }
  }
  // A literal never decodes to more bytes than it has, so the rest of the
  // text is room enough.
  bool string(std::string& out) {
    // The rest of the text only shrinks as p_ moves on, so the buffer made for the first string is
    // large enough for every later one, and a document allocates it once.
    const auto room = static_cast<std::size_t>(end_ - p_);
    if (scratch_size_ < room) {
      scratch_ = std::make_unique_for_overwrite<char[]>(room);
      scratch_size_ = room;
    }
    char* written = string_into(scratch_.get());
    if (!written) return false;
    // Copies just the decoded bytes, so a short string does not hold on to room sized for the rest
    // of the text.
    out.assign(scratch_.get(), static_cast<std::size_t>(written - scratch_.get()));
    return true;
  }
  // A document that is one string (a run-code reply's literal) is decoded
  // straight into its value.
  bool whole_string(std::string& out) {
    bool read = false;
    // Sized for the rest of the text without filling it first; the callback's answer becomes the
    // final length, 0 after a failure.
    out.resize_and_overwrite(static_cast<std::size_t>(end_ - p_), [&](char* room, std::size_t) {
      char* written = string_into(room);
      read = written != nullptr;
      return read ? static_cast<std::size_t>(written - room) : 0;
    });
    return read;
  }
  // The integers nlohmann keeps exactly whatever their digits: up to 19
  // digits unsigned, up to 18 after a minus sign.
  bool integer(Json& out) {
    const bool negative = *p_ == '-';
    const unsigned char* q = p_ + (negative ? 1 : 0);
    const unsigned char* digits = q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    // A leading zero ends the number. In "01" the 1 is left over, the caller finds neither a comma
    // nor a bracket nor the end, and nlohmann gets to report it.
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    // 1.5 and also 1e3 are floating point to nlohmann, so they are left to it.
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    // The largest 19-digit number is below 2^64, about 1.8e19, and the largest 18-digit one is
    // below 2^63, about 9.2e18, so neither the sum nor the negation can overflow.
    if (q - digits > (negative ? 18 : 19)) return false;
    std::uint64_t v = 0;
    for (const unsigned char* d = digits; d != q; ++d) v = v * 10 + (*d - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    p_ = q;
    return true;
  }
  // Reads one value of any type, calling itself for members and elements. After false, out may be
  // half filled; document() then drops the whole tree.
  bool value(Json& out, std::size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= max_depth_) return false;
        ++p_;
        out = Json::object();
        skip_space();
        if (at('}')) {
          ++p_;
          return true;
        }
        auto& members = out.get_ref<Json::object_t&>();
        std::string key;
        while (true) {
          skip_space();
          // Reached after every comma too, so the trailing comma in {"a":1,} finds no quote here
          // and the reader gives up.
          if (!at('"') || !string(key)) return false;
          skip_space();
          if (!at(':')) return false;
          ++p_;
          // A repeated key: the later value wins, as with nlohmann.
          Json& slot = members[key];
          slot = nullptr;
          if (!value(slot, depth + 1)) return false;
          skip_space();
          if (at(',')) {
            ++p_;
          } else if (at('}')) {
            ++p_;
            return true;
          } else {
            return false;
          }
        }
      }
      case '[': {
        if (depth >= max_depth_) return false;
        ++p_;
        out = Json::array();
        skip_space();
        if (at(']')) {
          ++p_;
          return true;
        }
        auto& items = out.get_ref<Json::array_t&>();
        while (true) {
          // The reference into the vector holds during the recursion, because nothing is appended
          // to this array until the call returns. In [1,] the "]" is no value, so this fails.
          if (!value(items.emplace_back(), depth + 1)) return false;
          skip_space();
          if (at(',')) {
            ++p_;
          } else if (at(']')) {
            ++p_;
            return true;
          } else {
            return false;
          }
        }
      }
      case '"': {
        std::string s;
        // Only a top-level string takes the direct way. Inside a container that would reserve the
        // rest of the text for each string.
        if (!(depth == 0 ? whole_string(s) : string(s))) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return word("true");
      case 'f':
        out = false;
        return word("false");
      case 'n':
        out = nullptr;
        return word("null");
      default:
        return integer(out);
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
};

}  // namespace

Result<Json> parse_json_value(std::string_view text, std::size_t max_depth) {
  // An empty answer can mean bad text or merely something the quick reader does not take, so no
  // error is made here. Nesting beyond the reader's own cap also falls through, and the caller's
  // limit then decides.
  if (auto plain = PlainReader(text, max_depth).document()) return std::move(*plain);
  return parse_bounded<Json>(text, max_depth);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  return parse_bounded<OrderedJson>(text, max_depth);
}

// Counts brackets outside strings, with no recursion and no tree. It does not validate: nullopt
// means only that the limit was kept, not that the text is JSON.
std::optional<std::string> nesting_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Closers at depth 0 are ignored, as the unsigned counter would wrap below zero.
      if (++depth > max_depth) return too_deep_text(max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Turns the repeats that parse_json merely records into a failure. The key named is the first in
// the set's order, which need not be the first in the text.
Result<Json> parse_json_strict(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->duplicate_keys.empty()) {
    const std::string& entry = *parsed->duplicate_keys.begin();
    return fail("duplicate field `" + entry.substr(entry.find('\x1f') + 1) + "`");
  }
  return *parsed->value;
}

// Fills the "invalid type" and "invalid value" messages. Arrays and objects are named by type
// only, and strings are shortened, so a message stays small whatever the value holds.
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

// Indent -1 puts everything on one line and false keeps non-ASCII text unescaped. The replace
// handler writes U+FFFD for bytes that are not UTF-8, where the default one would throw.
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

bool is_kind(const Json& value, JsonKind kind) {
  switch (kind) {
    case JsonKind::any: return true;
    case JsonKind::object: return value.is_object();
    case JsonKind::array: return value.is_array();
    case JsonKind::string: return value.is_string();
    case JsonKind::boolean: return value.is_boolean();
    case JsonKind::number: return value.is_number();
  }
  return false;
}

}  // namespace

// Null for a non-object, a missing key and a value of another kind alike. With JsonKind::any a
// member holding JSON null is still found. The pointer leads into value, so it must not outlive
// it.
const Json* member(const Json& value, std::string_view key, JsonKind kind) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && is_kind(*it, kind) ? &*it : nullptr;
}

// Every step but the last must be an object; only the last is held to `kind`. "error.message"
// first looks up "error" as an object, drops six characters and then looks up "message". A key
// that itself contains a dot cannot be reached this way.
const Json* member_at(const Json& value, std::string_view dotted_path, JsonKind kind) {
  const Json* node = &value;
  for (;;) {
    const std::size_t dot = dotted_path.find('.');
    const bool last = dot == std::string_view::npos;
    node = member(*node, dotted_path.substr(0, dot), last ? kind : JsonKind::object);
    if (!node || last) return node;
    dotted_path.remove_prefix(dot + 1);
  }
}

std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key, JsonKind::string);
  if (!m) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> text_at(const Json& value, std::string_view dotted_path) {
  const Json* m = member_at(value, dotted_path, JsonKind::string);
  if (!m) return std::nullopt;
  return m->get<std::string>();
}

JsonReader::JsonReader(const Json& node, std::string path, const ParsedJson* doc)
    : node_(node), path_(std::move(path)), doc_(doc) {}

// The first reason stays: later failures do not replace it.
void JsonReader::fail(std::string reason) {
  if (!error_) error_ = std::move(reason);
}

JsonReader& JsonReader::record(std::string_view expected) {
  if (!error_ && !node_.is_object()) {
    fail("invalid type: " + describe_json_value(node_) + ", expected " + std::string(expected));
  }
  return *this;
}

// Does nothing without a ParsedJson, as only parse_json records repeats. Looks at this node's own
// keys and not at those of objects inside it.
JsonReader& JsonReader::no_duplicates() {
  if (error_ || !doc_) return *this;
  if (auto key = doc_->duplicate_key_at(path_)) fail("duplicate field `" + *key + "`");
  return *this;
}

Status JsonReader::status() const {
  // Qualified, because a plain fail would find the member function of that name, which records a
  // reason and returns nothing.
  if (error_) return ::fail(*error_);
  return {};
}

// A member holding JSON null gives a pointer to that null; nullptr means there is no such member.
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
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here and
  // read below with their full range.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    // For an unsigned target the minimum is 0, so -1 is refused here. The test for x > 0 keeps
    // negative numbers out of the unsigned comparison, where they would look huge.
    if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return range_error(ctx, expected);
    out = static_cast<I>(x);
    return {};
  }
  // Both parsers store non-negative integers as unsigned, so a plain 5 comes this way too. For an
  // int32_t, 2147483648 exceeds 2147483647 and is a range error rather than a wrapped value.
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
  // Integers are accepted as well: 3 is read as 3.0.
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
// Takes a node of any type, null included, and copies it, so the result does not depend on the
// parsed document.
Status read_value(const JsonReader& ctx, Json& out) {
  out = ctx.node();
  return {};
}

}  // namespace core
