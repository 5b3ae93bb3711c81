// Service sets: slots per set, the current set, and the ordered, bounded stop.
#include "core/services.h"
#include "core/tunable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::Services;

struct Thing {
  int n;
};

// One slot serves these tests because it is only a key: values live in the Services passed in, or
// in the current set. A test that writes only to sets of its own leaves nothing behind for the
// next.
const core::ServiceSlot<Thing> THING;

TEST(ServiceSlots, EachSetHasItsOwnWriteOnceCells) {
  Services a;
  Services b;
  EXPECT_EQ(THING.get(a), nullptr);
  auto one = std::make_shared<Thing>(Thing{1});
  EXPECT_TRUE(THING.set(a, one));
  EXPECT_FALSE(THING.set(a, std::make_shared<Thing>(Thing{2}))) << "the first value stays";
  EXPECT_EQ(THING.get(a), one.get());
  EXPECT_EQ(THING.shared(a), one);
  EXPECT_EQ(THING.get(b), nullptr) << "another set is untouched";
  EXPECT_TRUE(THING.set(b, std::make_shared<Thing>(Thing{3})));
  EXPECT_EQ(THING.get(b)->n, 3);
  EXPECT_EQ(THING.get(a)->n, 1);
}

TEST(ServiceSlots, TheFormsWithoutASetReadTheCurrentOne) {
  EXPECT_EQ(&Services::current(), &Services::process());
  Services outer;
  Services inner;
  {
    // The guard makes its set the current one until the scope closes, then puts back the one
    // before it. Guards nest, so they must end in reverse order, which block scope ensures.
    core::CurrentServices use_outer(outer);
    EXPECT_EQ(&Services::current(), &outer);
    EXPECT_FALSE(THING) << "a fresh set starts empty";
    EXPECT_TRUE(THING.set(std::make_shared<Thing>(Thing{7})));
    {
      core::CurrentServices use_inner(inner);
      EXPECT_FALSE(THING);
      EXPECT_EQ(THING.get(), nullptr);
    }
    ASSERT_TRUE(THING);
    EXPECT_EQ(THING.get()->n, 7);
  }
  EXPECT_EQ(&Services::current(), &Services::process());
  // The 7 was written to outer alone: a set call without a Services argument goes to whichever set
  // is current at that moment.
  EXPECT_EQ(THING.get(inner), nullptr);
  EXPECT_EQ(THING.get(Services::process()), nullptr);
}

const core::Tunable<std::chrono::milliseconds> LIMIT{std::chrono::seconds(120)};

TEST(Tunables, EachSetStartsAtTheDefaultAndKeepsItsOwnValue) {
  Services shortened;
  Services fresh;
  {
    core::CurrentServices use(shortened);
    EXPECT_EQ(LIMIT.get(), 120s);
    LIMIT.set(5ms);
    EXPECT_EQ(LIMIT.get(), 5ms);
    LIMIT.set(7ms);
    EXPECT_EQ(LIMIT.get(), 7ms) << "a value is replaced whole";
    {
      core::CurrentServices use_fresh(fresh);
      EXPECT_EQ(LIMIT.get(), 120s) << "what an earlier test set does not reach a fresh set";
    }
    EXPECT_EQ(LIMIT.get(), 7ms);
  }
  // Both writes happened while shortened was current, so the process set still reads the default
  // of 120 s.
  EXPECT_EQ(LIMIT.get(Services::process()), 120s);
  EXPECT_EQ(LIMIT.get(shortened), 7ms);
  EXPECT_EQ(LIMIT.fallback(), 120s);
}

TEST(ServiceSlots, AValueLivesAsLongAsItsSet) {
  std::weak_ptr<Thing> seen;
  {
    Services s;
    auto v = std::make_shared<Thing>(Thing{1});
    seen = v;
    // Moving the local pointer in leaves the set as the holder, so the check below is about the
    // set's reference and not this function's.
    THING.set(s, std::move(v));
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
}

TEST(StopSteps, RunInReverseOrderOfRegistration) {
  Services s;
  std::vector<std::string> ran;
  std::mutex m;
  for (const char* name : {"log center", "scheduler", "mcp servers"}) {
    // name is captured by value because the loop variable changes before the steps run; the mutex
    // covers ran because a step need not run on the thread that calls stop.
    s.add_stop_step(name, 1s, [&, name] {
      std::lock_guard lock(m);
      ran.emplace_back(name);
    });
  }
  auto outcomes = s.stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"mcp servers", "scheduler", "log center"}));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) EXPECT_TRUE(o.finished) << o.name;
  EXPECT_EQ(outcomes[0].name, "mcp servers");
  EXPECT_TRUE(s.stop().empty()) << "each step runs once";
}

TEST(StopSteps, AHangingOrFailingStepIsCutOffAndTheOthersStillRun) {
  Services s;
  std::atomic<int> after = 0;
  std::promise<void> release;
  // A shared future is copied into the hanging step, so the step keeps its own hold on the state
  // it waits for even if it outlasts this test's locals.
  auto hold = release.get_future().share();
  s.add_stop_step("first", 1s, [&] { ++after; });
  s.add_stop_step("throws", 1s, [] { throw std::runtime_error("broken"); });
  s.add_stop_step("hangs", 50ms, [hold] { hold.wait(); });
  s.add_stop_step("last", 1s, [&] { ++after; });

  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = s.stop();
  const auto took = std::chrono::steady_clock::now() - started;
  std::string err = testing::internal::GetCapturedStderr();
  // Released only after stop has returned, so the step outlasts its 50 ms bound; releasing earlier
  // would let it finish and spoil the cut-off checks.
  release.set_value();

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].name, "last");
  EXPECT_TRUE(outcomes[0].finished);
  EXPECT_EQ(outcomes[1].name, "hangs");
  EXPECT_FALSE(outcomes[1].finished);
  EXPECT_EQ(outcomes[2].name, "throws");
  EXPECT_TRUE(outcomes[2].finished) << "a step that throws has ended";
  EXPECT_EQ(after.load(), 2);
  EXPECT_LT(took, 1s) << "only the hanging step's bound was waited";
  EXPECT_NE(err.find("stop step \"hangs\" cut off after 50 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("broken"), std::string::npos) << err;
}

TEST(StopSteps, StepsAddedDuringAStopWaitForTheNextAndDestructionRunsTheRest) {
  // Declared outside the block because the step named "added" runs in the destructor of s, which
  // must find the vector alive.
  std::vector<std::string> ran;
  {
    Services s;
    s.add_stop_step("adds", 1s, [&] {
      ran.emplace_back("adds");
      s.add_stop_step("added", 1s, [&] { ran.emplace_back("added"); });
    });
    EXPECT_EQ(s.stop().size(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"adds"}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"adds", "added"}));
}

}  // namespace
