#include "lib/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "lib/all_commands.h"

namespace {

using commands::arg;
using commands::handler;
using commands::Kind;

commands::CommandTable sample_table(std::atomic<int>* runs) {
  commands::CommandTable t;
  t.add("echo_sync", Kind::sync, handler([](std::string s) { return s; }, arg<std::string>("text")));
  t.add("echo_async", Kind::async, handler(
                                       [runs](int64_t n) {
                                         runs->fetch_add(1);
                                         return n;
                                       },
                                       arg<int64_t>("n")));
  return t;
}

TEST(Router, MatchesNamesExactly) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  for (const char* name : {"Echo_sync", "echo_sync ", " echo_sync", "echo", ""}) {
    bool answered = false;
    EXPECT_FALSE(router.handle(name, "{}", [&](commands::Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(lib::not_found_text("nope"), "Command nope not found");
}

TEST(Router, AnswersSynchronousCommandsBeforeReturning) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  std::optional<commands::Answer> got;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id answered_on;
  ASSERT_TRUE(router.handle("echo_sync", R"({"text":"你好","unrelated":[1,2]})", [&](commands::Answer a) {
    got = std::move(a);
    answered_on = std::this_thread::get_id();
  }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "\"你好\"");
  EXPECT_EQ(answered_on, caller);
}

TEST(Router, RejectsPayloadsThatAreNotObjects) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  struct Case {
    const char* payload;
    const char* starts;
  };
  const Case cases[] = {
      {"[1]", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
      {"\"x\"", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
      {"{\"text\":", "invalid args for command `echo_sync`: the arguments are not valid JSON"},
      {"null", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    std::optional<commands::Answer> got;
    router.handle("echo_sync", c.payload, [&](commands::Answer a) { got = std::move(a); });
    ASSERT_TRUE(got && !got->has_value()) << c.payload;
    EXPECT_EQ(got->error().rfind(c.starts, 0), 0u) << got->error();
  }
}

TEST(Router, AsynchronousCommandsAnswerExactlyOnceEach) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  constexpr int kCalls = 200;
  std::mutex m;
  std::map<int, int> answers;  // n -> times answered
  std::promise<void> all;
  std::atomic<int> left = kCalls;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(router.handle("echo_async", "{\"n\":" + std::to_string(i) + "}", [&, i](commands::Answer a) {
      {
        std::lock_guard lock(m);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, std::to_string(i));
        answers[i]++;
      }
      if (--left == 0) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (auto& [n, times] : answers) EXPECT_EQ(times, 1) << n;
  EXPECT_EQ(runs.load(), kCalls);
}

TEST(Router, AsynchronousArgumentErrorsAreAnswersToo) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  std::promise<commands::Answer> p;
  router.handle("echo_async", "{}", [&](commands::Answer a) { p.set_value(std::move(a)); });
  auto a = p.get_future().get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "invalid args `n` for command `echo_async`: command echo_async missing required key n");
  EXPECT_EQ(runs.load(), 0);
}

// The real table: every registered name is one the page may invoke, with its
// kind; once every area is registered it is the whole list.
TEST(Router, TableHoldsOnlyKnownCommandsWithTheirKinds) {
  const auto table = lib::build_command_table();
  std::map<std::string_view, bool> known(std::begin(kAllCommands), std::end(kAllCommands));
  ASSERT_EQ(known.size(), 227u);
  for (const auto& [name, cmd] : table.rows()) {
    auto it = known.find(name);
    ASSERT_NE(it, known.end()) << name << " is not a command of the page";
    EXPECT_EQ(cmd.kind == Kind::async, it->second) << name;
  }
  if (table.size() == known.size()) {
    SUCCEED() << "all commands registered";
  } else {
    std::cout << "[ router ] " << table.size() << " of " << known.size() << " commands registered\n";
  }
}

}  // namespace
