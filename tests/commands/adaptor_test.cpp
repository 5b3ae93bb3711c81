/*
 * Checks how handler() turns a plain callable and a list of argument descriptors into a command
 * that takes JSON text and gives back JSON text or an error string. A table of payloads goes
 * through echo handlers, so the text that comes back shows both how a value was read and how it
 * was written. The remaining tests cover what the table can't: the order in which arguments are
 * checked, the conversion of each result type, and a handler that asks for state nobody
 * registered. Item stands in for a command's record type and supplies both conversion directions
 * through its two free functions.
 */
#include "commands/adaptor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_runner.h"

namespace {

using commands::arg;
using commands::handler;
using commands::Kind;
using commands::opt;
using testing_support::run_handler;

struct Item {
  std::string name;
  std::optional<int64_t> count;
};
// The record name is what type errors print after "expected", as in "expected struct Item".
// Duplicate keys are refused only because no_duplicates() asks for it. Keys not named here, such
// as "extra" in the table, are skipped without an error.
void read_json(core::JsonReader& r, Item& i) {
  r.record("struct Item").no_duplicates();
  r.req("name", i.name).opt("count", i.count);
}
// An empty count is written as null, not left out, so {"name":"a"} comes back as
// {"name":"a","count":null}. The ordered type keeps name ahead of count.
void to_json(core::OrderedJson& j, const Item& i) {
  j = core::OrderedJson{{"name", i.name}, {"count", i.count}};
}

// An echo of one argument of each kind, so that a case shows exactly what the
// adaptor accepted or why it refused.
commands::Handler echo_of(std::string_view kind) {
  // The echo returns the same type it takes, so a value that was narrowed or rounded while being
  // read would come back changed.
  if (kind == "integer") return handler([](int64_t v) { return v; }, arg<int64_t>("value"));
  if (kind == "optional integer")
    return handler([](std::optional<int64_t> v) { return v; }, opt<int64_t>("value"));
  if (kind == "small integer") return handler([](int32_t v) { return v; }, arg<int32_t>("value"));
  if (kind == "number") return handler([](double v) { return v; }, arg<double>("value"));
  if (kind == "boolean") return handler([](bool v) { return v; }, arg<bool>("value"));
  if (kind == "text") return handler([](std::string v) { return v; }, arg<std::string>("value"));
  if (kind == "optional text")
    return handler([](std::optional<std::string> v) { return v; }, opt<std::string>("value"));
  if (kind == "record") return handler([](Item v) { return v; }, arg<Item>("value"));
  if (kind == "list") return handler([](std::vector<Item> v) { return v; }, arg<std::vector<Item>>("value"));
  // A mistyped kind in the table must fail the test visibly instead of running some other handler.
  ADD_FAILURE() << "unknown kind " << kind;
  return {};
}

// Exactly one of answer and reason is set in each row, and the test branches on answer being
// non-null.
struct Case {
  const char* kind;
  const char* payload;
  const char* answer;  // compact JSON when accepted
  const char* reason;  // text after "invalid args `value` for command `echo`: " when refused
};

// Integer rows sit on both sides of the limits: 9223372036854775807 is accepted and one more is
// refused. An integer out of range is an "invalid value", while a wrong JSON type is an "invalid
// type"; 5.0 falls in the second group even though it is whole. In the other direction a number
// argument accepts 5 and writes it as 5.0. A missing optional key reads the same as null. An error
// inside a list carries no index, only the inner reason.
const Case kCases[] = {
    {"integer", R"({"value":5})", "5", nullptr},
    {"integer", R"({"value":-9223372036854775808})", "-9223372036854775808", nullptr},
    {"integer", R"({"value":9223372036854775807})", "9223372036854775807", nullptr},
    {"integer", R"({"value":9223372036854775808})", nullptr,
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"integer", R"({"value":18446744073709551615})", nullptr,
     "invalid value: integer `18446744073709551615`, expected i64"},
    {"integer", R"({"value":5.5})", nullptr, "invalid type: floating point `5.5`, expected i64"},
    {"integer", R"({"value":5.0})", nullptr, "invalid type: floating point `5.0`, expected i64"},
    {"integer", R"({"value":"5"})", nullptr, "invalid type: string \"5\", expected i64"},
    {"integer", R"({"value":null})", nullptr, "invalid type: null, expected i64"},
    {"integer", R"({})", nullptr, "command echo missing required key value"},
    {"optional integer", R"({"value":null})", "null", nullptr},
    {"optional integer", R"({})", "null", nullptr},
    {"optional integer", R"({"value":7})", "7", nullptr},
    {"optional integer", R"({"value":"7"})", nullptr, "invalid type: string \"7\", expected i64"},
    {"small integer", R"({"value":-2147483648})", "-2147483648", nullptr},
    {"small integer", R"({"value":2147483647})", "2147483647", nullptr},
    {"small integer", R"({"value":2147483648})", nullptr,
     "invalid value: integer `2147483648`, expected i32"},
    {"small integer", R"({"value":-2147483649})", nullptr,
     "invalid value: integer `-2147483649`, expected i32"},
    {"number", R"({"value":5})", "5.0", nullptr},
    {"number", R"({"value":5.5})", "5.5", nullptr},
    {"number", R"({"value":"5.5"})", nullptr, "invalid type: string \"5.5\", expected f64"},
    {"boolean", R"({"value":true})", "true", nullptr},
    {"boolean", R"({"value":"true"})", nullptr, "invalid type: string \"true\", expected a boolean"},
    {"boolean", R"({"value":1})", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"text", R"({"value":"你好"})", "\"你好\"", nullptr},
    {"text", R"({"value":null})", nullptr, "invalid type: null, expected a string"},
    {"text", R"({"value":["a"]})", nullptr, "invalid type: sequence, expected a string"},
    {"optional text", R"({"value":null})", "null", nullptr},
    {"optional text", R"({"value":5})", nullptr, "invalid type: integer `5`, expected a string"},
    {"record", R"({"value":{"name":"a","count":2,"extra":true}})", R"({"name":"a","count":2})", nullptr},
    {"record", R"({"value":{"name":"a"}})", R"({"name":"a","count":null})", nullptr},
    {"record", R"({"value":{"count":2}})", nullptr, "missing field `name`"},
    {"record", R"({"value":{"name":7}})", nullptr, "invalid type: integer `7`, expected a string"},
    {"record", R"({"value":{"name":"a","name":"b"}})", nullptr, "duplicate field `name`"},
    {"record", R"({"value":"{\"name\":\"a\"}"})", nullptr,
     "invalid type: string \"{\\\"name\\\":\\\"a\\\"}\", expected struct Item"},
    {"list", R"({"value":[{"name":"a"},{"name":"b","count":1}]})",
     R"([{"name":"a","count":null},{"name":"b","count":1}])", nullptr},
    {"list", R"({"value":[{"name":"a"},{"name":"b","name":"c"}]})", nullptr, "duplicate field `name`"},
    {"list", R"({"value":{"name":"a"}})", nullptr, "invalid type: map, expected a sequence"},
};

TEST(Adaptor, ReadsEachArgumentKind) {
  for (const Case& c : kCases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
    auto answer = run_handler(echo_of(c.kind), "echo", c.payload);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, c.answer);
    } else {
      ASSERT_FALSE(answer.has_value()) << *answer;
      // The prefix is the same for every refusal. A missing key therefore names the command twice:
      // "invalid args `value` for command `echo`: command echo missing required key value".
      EXPECT_EQ(answer.error(), std::string("invalid args `value` for command `echo`: ") + c.reason);
    }
  }
}

// Arguments are read in the order of their descriptors. In the first payload both are bad and only
// `first` is named; in the second `first` is good, so the missing `second` is reported. The flag
// is checked after both calls, so neither may have reached the callable.
TEST(Adaptor, ReportsOnlyTheFirstBadArgumentAndDoesNotRun) {
  bool ran = false;
  auto h = handler(
      [&](int64_t, bool) {
        ran = true;
        return 0;
      },
      arg<int64_t>("first"), arg<bool>("second"));
  auto answer = run_handler(h, "two", R"({"first":"x","second":"y"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "invalid args `first` for command `two`: invalid type: string \"x\", expected i64");
  answer = run_handler(h, "two", R"({"first":1})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "invalid args `second` for command `two`: command two missing required key second");
  EXPECT_FALSE(ran);
}

// A callable returning nothing and a successful Status both answer null. A failing Status gives
// its own text unchanged, without the "invalid args" prefix used for bad input. A pair becomes a
// two-element array.
TEST(Adaptor, ConvertsResults) {
  EXPECT_EQ(*run_handler(handler([] {}), "c", "{}"), "null");
  EXPECT_EQ(*run_handler(handler([]() -> Status { return {}; }), "c", "{}"), "null");
  EXPECT_EQ(run_handler(handler([]() -> Status { return fail("数据库错误"); }), "c", "{}").error(),
            "数据库错误");
  EXPECT_EQ(*run_handler(handler([]() -> Result<std::pair<std::string, int64_t>> {
                           return std::pair<std::string, int64_t>{"a", 2};
                         }),
                         "c", "{}"),
            R"(["a",2])");
  // Free-form JSON keeps its sorted keys; records keep field order.
  EXPECT_EQ(*run_handler(handler([] { return core::Json{{"b", 1}, {"a", 2}}; }), "c", "{}"), R"({"a":2,"b":1})");
  EXPECT_EQ(*run_handler(handler([] { return Item{"z", 1}; }), "c", "{}"), R"({"name":"z","count":1})");
  // The space after the comma survives, which shows that raw JSON text is passed through rather
  // than parsed and written again.
  EXPECT_EQ(*run_handler(handler([] { return commands::RawJson{"[1, 2]"}; }), "c", "{}"), "[1, 2]");
  // Bytes from outside that are not UTF-8 never fail an answer: each one is
  // written as U+FFFD, in records and free-form JSON alike.
  EXPECT_EQ(*run_handler(handler([] { return std::string("a\xFF\xC3"); }), "c", "{}"), "\"a\uFFFD\uFFFD\"");
  // 0xE6 0x88 is the start of a three-byte character cut short, and the pair is replaced by a
  // single U+FFFD.
  EXPECT_EQ(*run_handler(handler([] { return Item{"\xE6\x88", 1}; }), "c", "{}"), "{\"name\":\"\uFFFD\",\"count\":1}");
  EXPECT_EQ(*run_handler(handler([] { return core::Json{{"k", "\xFF"}}; }), "c", "{}"), "{\"k\":\"\uFFFD\"}");
}

// The handler asks for the database, which this runner call doesn't supply, so the command must
// answer with an error naming the field and the command instead of running.
TEST(Adaptor, StateMustBeRegistered) {
  auto h = handler([](const commands::DbHandle&) { return 1; }, commands::db);
  auto answer = run_handler(h, "get_logs", "{}");
  ASSERT_FALSE(answer.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check and the rest of the
  // message is free to change.
  EXPECT_EQ(answer.error().rfind("state not managed for field `db` on command `get_logs`", 0), 0u)
      << answer.error();
}

}  // namespace
