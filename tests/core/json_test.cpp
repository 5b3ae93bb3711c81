/*
 * Covers the JSON layer from text to typed values: parsing with a depth limit and notes on
 * duplicate keys, writing, tolerant member lookup, and typed reading with exact errors. Most tests
 * are tables run through one loop, where a trace or a streamed label names the failing row.
 * parse_json doubles as the reference for parse_json_value, in the tree it builds and in its error
 * text. Many messages are compared whole, so rewording one in the library means changing it here
 * too.
 */
#include "core/json.h"
#include "support/same_json_tree.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ParseJson, NotesDuplicateKeysPerObject) {
  // Three objects repeat a key: the root has two "a", /b has two "x", and the second element of
  // "c" has two "k". The first element also has a "k", but once, so it must stay unmarked: keys
  // are counted per object, not per name across the document.
  auto p = core::parse_json(R"({"a":1,"b":{"x":1,"x":2},"c":[{"k":1},{"k":1,"k":2}],"a":3})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->duplicate_key_at(""), "a");
  EXPECT_EQ(p->duplicate_key_at("/b"), "x");
  EXPECT_EQ(p->duplicate_key_at("/c/0"), std::nullopt);
  EXPECT_EQ(p->duplicate_key_at("/c/1"), "k");
  EXPECT_EQ((*p->value)["a"], 3);  // the later value wins
  // The strict reader turns a duplicate into an error even below the root, and names the key
  // without its path. The same key in two sibling objects is no duplicate.
  EXPECT_EQ(core::parse_json_strict(R"({"a":{"b":1,"b":1}})").error(), "duplicate field `b`");
  EXPECT_TRUE(core::parse_json_strict(R"({"a":{"b":1},"c":{"b":1}})").has_value());
}

// Writes depth openers, the number 1 and as many closers, so nested(2, true) is {"k":{"k":1}}. The
// number adds no level, which makes the depth equal to the count of opening brackets.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  for (bool objects : {false, true}) {
    // The limit is inclusive: 512 is the last depth accepted and 513 the first refused. The 100000
    // case lies far past it, where a reader that recursed once per level before checking could
    // exhaust the stack.
    for (const Case& c : {Case{511, true}, Case{512, true}, Case{513, false}, Case{100000, false}}) {
      SCOPED_TRACE(std::to_string(c.depth) + (objects ? " objects" : " arrays"));
      auto p = core::parse_json(nested(c.depth, objects));
      EXPECT_EQ(p.has_value(), c.accepted);
      if (!p) {
        EXPECT_EQ(p.error(), "nested deeper than 512 levels");
      }
      auto v = core::parse_json_value(nested(c.depth, objects));
      EXPECT_EQ(v.has_value(), c.accepted);
      if (!v) {
        EXPECT_EQ(v.error(), "nested deeper than 512 levels");
      }
    }
  }
  // The limit is a parameter; duplicates deep down still name their path.
  EXPECT_FALSE(core::parse_json("[[[]]]", 2));
  // Two arrays, the object holding "a", the object holding "x~/", its array and the object with
  // "d" make six levels, so this document just fits the limit of 6.
  auto deep = core::parse_json(R"([[{"a":{"x~/":[0,{"d":1,"d":2}]}}]])", 6);
  ASSERT_TRUE(deep) << deep.error();
  // Paths are JSON Pointers, where ~ is written ~0 and / is written ~1, so the key x~/ appears as
  // x~0~1. The last 1 is the array index of the object after the 0.
  EXPECT_EQ(deep->duplicate_key_at("/0/0/a/x~0~1/1"), "d");
  // Unclosed nesting is refused by depth before the syntax error is reached.
  EXPECT_EQ(core::parse_json(std::string(600, '[')).error(), "nested deeper than 512 levels");
}

TEST(ParseJson, SyntaxErrorsNameThePosition) {
  auto p = core::parse_json("{\n  \"a\": nope\n}");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().find("line 2"), std::string::npos) << p.error();
  EXPECT_EQ(core::parse_json_value("{\n  \"a\": nope\n}").error(), p.error());
}

TEST(ParseJson, SyntaxErrorsQuoteBrokenBytesAsText) {
  // The parser quotes the last bytes read: here the first byte of a character.
  const std::string text = "\xE6\x88\x91 no";
  // Reading stops at 0xE6, a lead byte whose continuation bytes are not quoted with it. Alone it
  // is not valid UTF-8, so the message must show one U+FFFD in its place.
  const std::string want = "last read: '\uFFFD'";
  for (const auto& error : {core::parse_json(text).error(), core::parse_json_value(text).error(),
                            core::parse_json_strict(text).error()}) {
    EXPECT_NE(error.find(want), std::string::npos) << error;
    // Sanitizing changes nothing in text that is already valid UTF-8, so equality shows the whole
    // message can be written out as text.
    EXPECT_EQ(core::utf8_sanitize(error), error);
  }
}

TEST(ParseJson, MessagesQuotingAHugeTokenAreCut) {
  // An unclosed 10 MB string: the parser's message quotes all it read.
  auto p = core::parse_json_value("\"" + std::string(10 << 20, 'y'));
  ASSERT_FALSE(p);
  // A loose bound: the message must not grow with the input, whatever its exact length. The substr
  // in the next check keeps the test's own failure output short should the cut stop working.
  EXPECT_LT(p.error().size(), 2100u);
  EXPECT_TRUE(p.error().ends_with("bytes)")) << p.error().substr(0, 200);
}

TEST(ParseJson, OrderedDocumentsKeepTheirOrderAndTheLimit) {
  // Both objects list their keys out of alphabetical order. nlohmann's default object type sorts
  // keys and would write "a" before "z", so a reader that used it would fail the dump comparison.
  auto ordered = core::parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_TRUE(core::parse_ordered_json(nested(512, true)));
  EXPECT_EQ(core::parse_ordered_json(nested(513, true)).error(), "nested deeper than 512 levels");
  EXPECT_FALSE(core::parse_ordered_json("{oops"));
}

// parse_json_value reads plain documents on its own; whatever it reads,
// it reads as nlohmann does (parse_json is nlohmann's reading), and what
// nlohmann refuses it refuses with nlohmann's text.
TEST(ParseJson, ValuesReadAsTheFullParserReadsThem) {
  // Built from a count and a character because a std::string made from the literal "\0" would be
  // empty: that constructor stops at the first NUL.
  const std::string nul(1, '\0');
  // The rows carry no expected result, since the loop takes it from parse_json. A new edge case
  // therefore needs just its text, whether it is valid or not. Hex escapes are used where a row
  // needs exact bytes that are not valid UTF-8.
  const std::vector<std::string> texts = {
      // strings and their escapes
      R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u4E2D\uD83D\uDE00\u0000\uFFFF")", R"("\uDBFF\uDFFF")",
      R"("\uD800")", R"("\uDC00")", R"("\uD800\u0041")", R"("\uD800x")", R"("\u12")", R"("\u12G4")", R"("\x")",
      "\"tab\there\"", "\"del\x7F\"", "\"nul" + nul + "\"", "\"open", "\"ends in \\",
      // UTF-8 at the edges of what is well formed
      "\"\xC2\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\xA0\x80\"", "\"\xE0\x9F\xBF\"", "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xF0\x90\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xE4\xBD\"", "\"\xE4\xBD",
      // numbers: exact integers, and those nlohmann turns into fractions
      "0", "-0", "01", "7", "1234567890123456789", "9999999999999999999", "18446744073709551615",
      "18446744073709551616", "-999999999999999999", "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0",
      "1e3", "1E+2", "1.", ".5", "-", "+1", "[1,-2,3.25,4e-1]",
      // literals, objects, arrays
      "true", "false", "null", "tru", "nulls", " \t\r\n[true , false,null ] ", R"({"a":1,"b":{"c":[]},"a":[2]})",
      R"({"a" 1})", R"({"a":1,})", "[1,]", "[,1]", "{}", "[]", R"({"":""})", "{1:2}", "[1 2]",
      // around the document
      "", " ", nul, "\"a\" ", "\"a\"" + nul + "junk", "[1]" + nul, "\"a\" x", "[1] ,", "\xEF\xBB\xBF{}", "\xEF\xBB{}",
      "// note\n{}", nested(512, false), nested(513, true)};
  for (const std::string& text : texts) {
    // PrintToString makes control and broken bytes readable, and the cut at 60 bytes keeps the
    // deeply nested rows from flooding the log.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
    auto value = core::parse_json_value(text);
    auto full = core::parse_json(text);
    // This has to be an ASSERT: the code below dereferences both results or reads both errors,
    // which is valid only when the two agree. On a mismatch the message takes the error from
    // whichever side failed.
    ASSERT_EQ(value.has_value(), full.has_value()) << (value ? full.error() : value.error());
    if (value) {
      // nlohmann's own == calls 1 and 1.0 equal, so comparing with it would miss a number read as
      // the wrong kind.
      EXPECT_TRUE(test_support::same_json_tree(*value, *full->value)) << value->dump() << " vs " << full->value->dump();
    } else {
      EXPECT_EQ(value.error(), full.error());
    }
  }
  // A higher limit than the usual one still holds, past where the quick
  // reader gives the text to nlohmann.
  EXPECT_TRUE(core::parse_json_value(nested(600, true), 600));
  // The message carries the limit that was passed in, 600, and not the usual 512.
  EXPECT_EQ(core::parse_json_value(nested(601, true), 600).error(), "nested deeper than 600 levels");
  // The same inclusive edge at a small limit: three arrays pass at 3, four do not.
  EXPECT_EQ(core::parse_json_value("[[[1]]]", 3)->dump(), "[[[1]]]");
  EXPECT_EQ(core::parse_json_value("[[[[1]]]]", 3).error(), "nested deeper than 3 levels");
}

// nesting_error works on raw text and does not ask for valid JSON: 513 unclosed brackets are too
// deep, while "not json" gives no error.
TEST(NestingError, CountsOpenArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string what, text;
    bool too_deep;
  };
  // The two string rows hold 600 brackets, more than the limit, inside quotes. In the second, a
  // scanner that took \" for the end of the string would count the braces after it and wrongly
  // report the text as too deep.
  const Case cases[] = {
      {"512 objects", nested(512, true), false},
      {"513 objects", nested(513, true), true},
      {"513 arrays", nested(513, false), true},
      {"100,000 objects", nested(100000, true), true},
      {"brackets inside a string", "{\"a\":\"" + std::string(600, '[') + "\"}", false},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(600, '{') + "\"]", false},
      {"siblings never add up", [] {
         // Each round opens two arrays and closes both, so the depth never passes 3 although some
         // 2000 brackets open in total. A count that forgot to go down on a closer would fail
         // here.
         std::string t = "[";
         for (int i = 0; i < 1000; ++i) t += "[[]],";
         return t + "1]";
       }(), false},
      {"unclosed and not JSON", std::string(513, '['), true},
      {"plain text", "not json", false},
  };
  for (const auto& c : cases) {
    auto e = core::nesting_error(c.text);
    EXPECT_EQ(e.has_value(), c.too_deep) << c.what;
    if (e) {
      EXPECT_EQ(*e, "nested deeper than 512 levels") << c.what;
    }
  }
  EXPECT_TRUE(core::nesting_error("[[[]]]", 2)) << "the limit is a parameter";
}

// The one writer of answers, events and stored JSON never refuses a value:
// every byte sequence that is not UTF-8 becomes U+FFFD, in values and keys.
TEST(DumpCompact, BytesThatAreNoTextBecomeReplacementCharacters) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string what, bytes, text;
  };
  // The number of replacements matters. A valid start cut short, E6 88, becomes one U+FFFD, but C0
  // AF becomes two and ED A0 80 three, because there no byte begins a well-formed sequence with
  // the next. The literal "a\xFF" "b" is split since b is a hex digit and would otherwise join the
  // escape.
  const Case cases[] = {
      {"a lone 0xFF", "a\xFF" "b", "a" + r + "b"},
      {"a character cut short at the end", "ok\xE6\x88", "ok" + r},
      {"a continuation byte alone", "\x80x", r + "x"},
      {"an overlong slash", "\xC0\xAF", r + r},
      {"a surrogate half", "\xED\xA0\x80", r + r + r},
      {"valid text stays", "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // The expected output is a default dump of the already valid text, which supplies the quotes.
    // The raw bytes could not go that way, because nlohmann's default dump throws on invalid
    // UTF-8.
    const std::string want = core::Json(c.text).dump();
    EXPECT_EQ(core::dump_compact(core::Json(c.bytes)), want) << c.what;
    EXPECT_EQ(core::dump_compact(core::OrderedJson(c.bytes)), want) << c.what;
  }
  // A braced list of pairs whose first items are strings becomes an object in nlohmann. The second
  // pair puts the broken byte in a key, and the ordered type keeps "message" first.
  core::OrderedJson row = {{"message", "Raw: \xFF"}, {"k\xFE", 1}};
  EXPECT_EQ(core::dump_compact(row), "{\"message\":\"Raw: " + r + "\",\"k" + r + "\":1}");
}

// Outside answers hold members of any kind: what is missing, of another
// kind or below a value that is no object reads as absent, and an empty
// text is still a text.
TEST(LenientReaders, MissingOrOtherKindsReadAsAbsent) {
  const auto doc = core::Json::parse(R"({"app_id":"cli_a1","n":7,"none":null,"empty":"",
      "event":{"message":{"chat_id":"oc_1","content":5},"sender":"x"},"list":[1],"flag":false})");
  struct Case {
    const char* path;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"app_id", "cli_a1"},
      {"empty", ""},
      {"n", std::nullopt},
      {"none", std::nullopt},
      {"missing", std::nullopt},
      {"event.message.chat_id", "oc_1"},
      {"event.message.content", std::nullopt},
      {"event.message", std::nullopt},
      {"event.sender.open_id", std::nullopt},  // below a text
      {"list.0", std::nullopt},                // arrays are not walked
      {"event..chat_id", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::text_at(doc, c.path), c.text) << c.path;
    // text_member takes its argument as one key, so the dotted paths are left to text_at.
    if (std::string_view(c.path).find('.') == std::string_view::npos) {
      EXPECT_EQ(core::text_member(doc, c.path), c.text) << c.path;
    }
  }
  // None of these values is an object, and lookup must answer with absence instead of throwing.
  // The array even contains the text "app_id", but as an element, which is not a member name.
  for (const char* not_object : {R"("cli_a1")", "[\"app_id\"]", "null", "3"}) {
    const auto value = core::Json::parse(not_object);
    EXPECT_EQ(core::member(value, "app_id"), nullptr) << not_object;
    EXPECT_EQ(core::text_member(value, "app_id"), std::nullopt) << not_object;
    EXPECT_EQ(core::text_at(value, "app_id"), std::nullopt) << not_object;
  }
  // A dotted key is a member of its own to text_member, a path to text_at.
  const auto dotted = core::Json::parse(R"({"a.b":"whole","a":{"b":"walked"}})");
  EXPECT_EQ(core::text_member(dotted, "a.b"), "whole");
  EXPECT_EQ(core::text_at(dotted, "a.b"), "walked");
}

TEST(LenientReaders, MembersOfAKind) {
  using core::JsonKind;
  const auto doc = core::Json::parse(R"({"o":{"k":[]},"a":[],"s":"","b":false,"i":-1,"f":0.5,"z":null})");
  struct Case {
    const char* key;
    JsonKind kind;
    bool found;
  };
  // With kind any, a null member is found and a missing one is not, which lets a caller tell the
  // two apart. The kind number accepts both the integer -1 and the fraction 0.5.
  const Case cases[] = {
      {"o", JsonKind::object, true},   {"a", JsonKind::array, true},    {"s", JsonKind::string, true},
      {"b", JsonKind::boolean, true},  {"i", JsonKind::number, true},   {"f", JsonKind::number, true},
      {"z", JsonKind::any, true},      {"o", JsonKind::array, false},   {"a", JsonKind::object, false},
      {"s", JsonKind::boolean, false}, {"b", JsonKind::number, false},  {"z", JsonKind::object, false},
      {"i", JsonKind::string, false},  {"gone", JsonKind::any, false},
  };
  for (const auto& c : cases) {
    const core::Json* m = core::member(doc, c.key, c.kind);
    EXPECT_EQ(m != nullptr, c.found) << c.key;
    // Comparing addresses shows that the result points into doc and is not a copy, so it must not
    // outlive the document. The check on m matters: operator[] on a const document must not be
    // given a missing key.
    if (m) EXPECT_EQ(m, &doc[c.key]) << c.key;
  }
  // The kind applies to the last step of the path: "o" is an object, yet asking for an array
  // succeeds because "k" is one.
  EXPECT_EQ(core::member_at(doc, "o.k", JsonKind::array), &doc["o"]["k"]);
  EXPECT_EQ(core::member_at(doc, "o.k", JsonKind::object), nullptr);
  EXPECT_EQ(core::member_at(doc, "a.k"), nullptr);
}

TEST(ParseJson, LargeDocumentsPass) {
  std::string big(30 * 1024 * 1024, 'A');
  auto p = core::parse_json("{\"image\":\"data:image/png;base64," + big + "\"}");
  ASSERT_TRUE(p.has_value());
  // The prefix "data:image/png;base64," is 22 characters long. get_ref reads the size without
  // copying the 30 MiB string.
  EXPECT_EQ((*p->value)["image"].get_ref<const std::string&>().size(), big.size() + 22);
}

using Triple = std::tuple<std::string, std::string, std::optional<std::string>>;

TEST(JsonReader, TuplesAreArraysOfExactlyTheirSize) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: read
  };
  // A null third item reads as an empty optional, but leaving the item out is a length error: an
  // optional member does not make the tuple shorter.
  for (const Case& c : std::initializer_list<Case>{
           {R"(["a","b",null])", nullptr},
           {R"(["a","b","c"])", nullptr},
           {R"(["a","b"])", "invalid length 2, expected a tuple of size 3"},
           {R"(["a","b","c","d"])", "invalid length 4, expected a tuple of size 3"},
           {R"({"name":"a"})", "invalid type: map, expected a tuple of size 3"},
           {R"(["a",1,null])", "invalid type: integer `1`, expected a string"},
       }) {
    auto r = core::JsonReader::value<Triple>(nlohmann::json::parse(c.json));
    if (c.error) {
      // If the read succeeds unexpectedly, the text "read" fails the comparison, and error() is
      // not called on a result that holds a value.
      EXPECT_EQ(r ? "read" : r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
    }
  }
  auto list = core::JsonReader::value<std::vector<Triple>>(nlohmann::json::parse(R"([["x","t",null],["y","t","d"]])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[1], Triple("y", "t", "d"));
  EXPECT_EQ(std::get<2>((*list)[0]), std::nullopt);
}

TEST(JsonReader, UnsignedSixtyFourBit) {
  using core::JsonReader;
  // The largest value lies above the signed 64-bit range, so a reader that went through int64_t
  // would fail here. Below, -1 is an integer out of range and gives "invalid value", while 2.5 is
  // of the wrong kind and gives "invalid type".
  EXPECT_EQ(JsonReader::value<uint64_t>(nlohmann::json::parse("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(JsonReader::value<uint64_t>(nlohmann::json::parse("0")).value(), 0u);
  EXPECT_EQ(JsonReader::value<uint64_t>(nlohmann::json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(JsonReader::value<uint64_t>(nlohmann::json::parse("2.5")).error(),
            "invalid type: floating point `2.5`, expected u64");
}

}  // namespace
