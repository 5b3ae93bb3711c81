/*
 * Runs commands through a router built on a small table and checks what the answer callback
 * receives: the value or error text, how often it comes and on which thread. A command name and a
 * JSON payload go in; an unknown name makes handle() return false, while a failure in the
 * arguments arrives as an answer like a result does. Asynchronous and blocking commands may answer
 * after handle() has returned, so those tests carry the answer back through a promise and wait on
 * its future. The last test leaves the router aside and compares the real command table with the
 * page's list of names.
 */
#include "lib/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/services.h"
#include "lib/all_commands.h"

namespace {

using commands::arg;
using commands::handler;
using commands::Kind;

// The asynchronous handler keeps the raw pointer and adds one each time its body runs, so the
// counter must outlive the router and any call still under way. The tests declare it before the
// router for that reason.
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
  // Each name is a near miss: other case, a space on either end, a prefix, nothing. The false
  // return is the sole sign of a miss, as the callback must stay untouched.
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
  // The callback writes plain locals without a lock. That works because a synchronous command
  // answers on the calling thread before handle() returns, which the two thread ids confirm. The
  // extra key "unrelated" is ignored and does not spoil the call.
  ASSERT_TRUE(router.handle("echo_sync", R"({"text":"你好","unrelated":[1,2]})", [&](commands::Answer a) {
    got = std::move(a);
    answered_on = std::this_thread::get_id();
  }));
  ASSERT_TRUE(got.has_value());
  // The answer is JSON text, so a returned string keeps its quotes and its characters are not
  // turned into escapes.
  EXPECT_EQ(got->value(), "\"你好\"");
  EXPECT_EQ(answered_on, caller);
}

TEST(Router, RejectsPayloadsThatAreNotObjects) {
  std::atomic<int> runs = 0;
  lib::Router router(sample_table(&runs));
  struct Case {
    std::string payload;
    const char* starts;
  };
  // 600 brackets inside the object nest 601 levels, past the 512 named in the message. They are
  // balanced, so depth is the one reason to refuse this payload.
  const std::string deep = "{\"text\":" + std::string(600, '[') + std::string(600, ']') + "}";
  const Case cases[] = {
      {deep, "invalid args for command `echo_sync`: the arguments are not valid JSON: nested deeper than 512 levels"},
      {"[1]", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
      {"\"x\"", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
      {"{\"text\":", "invalid args for command `echo_sync`: the arguments are not valid JSON"},
      {"null", "invalid args for command `echo_sync`: the arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    std::optional<commands::Answer> got;
    router.handle("echo_sync", c.payload, [&](commands::Answer a) { got = std::move(a); });
    ASSERT_TRUE(got && !got->has_value()) << c.payload;
    // rfind with position 0 can match at the very start alone, which makes this a prefix test: the
    // parser may add its own detail after the expected text.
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
  // Counts down from 200 across the answering threads; the callback that takes it to zero fulfils
  // the promise, so the test wakes once 200 answers are in.
  std::atomic<int> left = kCalls;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop moves on while earlier calls are still
    // unanswered; the rest is shared by reference, with the map guarded by the mutex. A failed
    // ASSERT_TRUE leaves the callback before the countdown, and the wait below then runs into its
    // 30 second limit.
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
  // get() blocks until the callback has run, so the promise and the counter are still alive when
  // the answer is delivered.
  auto a = p.get_future().get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "invalid args `n` for command `echo_async`: command echo_async missing required key n");
  // The missing key is found before the handler is called, so its body never counts a run.
  EXPECT_EQ(runs.load(), 0);
}

// A blocking command answers like a synchronous one, but off the calling
// thread: handle() returns while the body still waits.
TEST(Router, BlockingCommandsRunOffTheCallingThread) {
  // Holds the command body at its wait until the test lets go. A shared future stays ready once
  // released, and the handler refers to it and to the counter by reference, so both are declared
  // ahead of the router.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs = 0;
  commands::CommandTable t;
  t.add("wait_then_echo", Kind::blocking, handler(
                                              [&](std::string s) {
                                                ++runs;
                                                released.wait();
                                                return s;
                                              },
                                              arg<std::string>("text")));
  lib::Router router(std::move(t));

  std::promise<std::pair<commands::Answer, std::thread::id>> answered;
  ASSERT_TRUE(router.handle("wait_then_echo", R"({"text":"好"})", [&](commands::Answer a) {
    answered.set_value({std::move(a), std::this_thread::get_id()});
  }));
  auto got = answered.get_future();
  // A timeout is the wanted outcome: handle() has returned, yet no answer can exist before the
  // release below. Releasing first would let the answer arrive early and prove nothing.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "handle() did not wait";
  release.set_value();
  auto [answer, thread] = got.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "\"好\"");
  EXPECT_NE(thread, std::this_thread::get_id());

  std::promise<commands::Answer> rejected;
  router.handle("wait_then_echo", "{}", [&](commands::Answer a) { rejected.set_value(std::move(a)); });
  auto r = rejected.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `text` for command `wait_then_echo`: command wait_then_echo missing required key text");
  // Still 1 after two calls: the rejected one never reached the body.
  EXPECT_EQ(runs.load(), 1);
}

// A row that declares the services gets the router's set, on every kind.
TEST(Router, CommandsGetTheRouterServices) {
  core::Services mine;
  commands::CommandTable t;
  // Returns the address of the services it was given as a number, so the answer itself tells which
  // set the router passed in.
  auto address = [](core::Services& s) { return static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(&s)); };
  t.add("sync_services", Kind::sync, handler(address, commands::services));
  t.add("async_services", Kind::async, handler(address, commands::services));
  t.add("blocking_services", Kind::blocking, handler(address, commands::services));
  lib::Router router(std::move(t));
  // Waits for the answer before the local promise goes out of scope, which lets the same helper
  // serve all three kinds. value() throws on an error answer.
  auto ask = [&](const std::string& name) {
    std::promise<commands::Answer> p;
    router.handle(name, "{}", [&](commands::Answer a) { p.set_value(std::move(a)); });
    return p.get_future().get().value();
  };
  const std::string current = std::to_string(reinterpret_cast<std::uintptr_t>(&core::Services::current()));
  EXPECT_EQ(ask("sync_services"), current) << "before set_services: the current set";
  router.set_services(&mine);
  const std::string expected = std::to_string(reinterpret_cast<std::uintptr_t>(&mine));
  for (const char* name : {"sync_services", "async_services", "blocking_services"}) EXPECT_EQ(ask(name), expected);
}

// The real table: every registered name is one the page may invoke, with its
// kind; once every area is registered it is the whole list.
TEST(Router, TableHoldsOnlyKnownCommandsWithTheirKinds) {
  const auto table = lib::build_command_table();
  std::map<std::string_view, bool> known(std::begin(kAllCommands), std::end(kAllCommands));
  // The map keeps one entry per name, so this size also shows that the 227 names are distinct.
  ASSERT_EQ(known.size(), 227u);
  for (const auto& [name, cmd] : table.rows()) {
    auto it = known.find(name);
    ASSERT_NE(it, known.end()) << name << " is not a command of the page";
    // A blocking row is synchronous to the page.
    EXPECT_EQ(cmd.kind == Kind::async, it->second) << name;
  }
  // A table with fewer rows does not fail the test; it prints how far registration has come, for
  // example "[ router ] 200 of 227 commands registered".
  if (table.size() == known.size()) {
    SUCCEED() << "all commands registered";
  } else {
    std::cout << "[ router ] " << table.size() << " of " << known.size() << " commands registered\n";
  }
}

}  // namespace
