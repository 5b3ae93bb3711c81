// The background worker on real threads: a wake runs a round, the owner's
// waits see it, the stop finishes what was given and joins, and a failed
// round stays readable.
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An owner the way the program's are: a queue under the worker's lock, taken
// whole by a round and handled with the lock let go.
struct Queue {
  core::Worker worker;
  std::vector<int> waiting GUARDED_BY(worker.mutex());
  std::vector<int> handled;  // the worker thread's only, read after the stop or a flush
  uint64_t given GUARDED_BY(worker.mutex()) = 0, done GUARDED_BY(worker.mutex()) = 0;
  std::vector<std::string> failures;  // what the next rounds answer, front first
  std::atomic<std::thread::id> thread{};

  Queue() {
    core::Worker::Lock lock(worker.mutex());
    worker.start(lock, [this] { return !waiting.empty(); }, [this](core::Worker::Lock& held) { return round(held); });
  }
  ~Queue() { worker.stop(); }

  void push(int v) {
    {
      core::Worker::Lock lock(worker.mutex());
      waiting.push_back(v);
      ++given;
    }
    worker.wake();
  }
  void flush() {
    core::Worker::Lock lock(worker.mutex());
    const uint64_t want = given;
    worker.wait(lock, [&] { return done >= want; });
  }
  Status round(core::Worker::Lock& held) {
    thread = std::this_thread::get_id();
    std::vector<int> batch;
    batch.swap(waiting);
    std::string failure;
    if (!failures.empty()) {
      failure = failures.front();
      failures.erase(failures.begin());
    }
    held.unlock();
    handled.insert(handled.end(), batch.begin(), batch.end());
    held.lock();
    done += batch.size();
    if (!failure.empty()) return fail(failure);
    return {};
  }
};

TEST(Worker, AWakeRunsARoundOnItsThreadAndTheStopFinishesWhatWasGiven) {
  Queue q;
  q.push(1);
  q.flush();
  EXPECT_EQ(q.handled, std::vector<int>{1});
  EXPECT_NE(q.thread.load(), std::this_thread::get_id());

  // Pushed from several threads, then stopped at once: nothing is dropped
  // and each thread's values keep their order.
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&q, t] {
      for (int i = 0; i < 500; ++i) q.push(1000 * (t + 1) + i);
    });
  }
  for (auto& p : pushers) p.join();
  q.worker.stop();
  ASSERT_EQ(q.handled.size(), 2001u);
  std::vector<int> last(4, -1);
  for (std::size_t i = 1; i < q.handled.size(); ++i) {
    const int t = q.handled[i] / 1000 - 1, n = q.handled[i] % 1000;
    EXPECT_EQ(n, last[t] + 1) << "value " << q.handled[i];
    last[t] = n;
  }
  EXPECT_FALSE(q.worker.last_failure());
}

TEST(Worker, TheLatestFailedRoundStaysReadable) {
  Queue q;
  {
    core::Worker::Lock lock(q.worker.mutex());
    q.failures = {"database or disk is full", "", "disk I/O error", ""};
  }
  const std::optional<std::string> after[] = {"database or disk is full", "database or disk is full",
                                              "disk I/O error", "disk I/O error"};
  for (int i = 0; i < 4; ++i) {
    q.push(i);
    q.flush();
    EXPECT_EQ(q.worker.last_failure(), after[i]) << "after round " << i;
  }
  EXPECT_EQ(q.handled, (std::vector<int>{0, 1, 2, 3})) << "a failed round does not stop the worker";
}

// A stop reaches a thread that waits for work and one that naps inside a
// round; what has_work leaves at the stop is not done.
TEST(Worker, TheStopEndsAnIdleThreadAndANap) {
  {
    core::Worker idle;  // never started: stopping it is harmless
    idle.stop();
  }
  Queue q;
  q.worker.stop();
  EXPECT_TRUE(q.handled.empty());

  core::Worker napping;
  std::promise<void> entered;
  std::promise<bool> woke;
  bool asked = false;  // under napping's lock
  {
    core::Worker::Lock lock(napping.mutex());
    napping.start(
        lock, [&] { return !asked && !napping.stopping(); },
        [&](core::Worker::Lock& held) {
          asked = true;
          entered.set_value();  // the lock is held until the nap lets go of it
          woke.set_value(napping.nap(held, 1h, [] { return false; }));
          return Status{};
        });
  }
  entered.get_future().wait();
  napping.stop();
  EXPECT_TRUE(woke.get_future().get()) << "the nap saw the stop, not its hour";
}

// A nap inside a round ends at the wake that gives it more, so a round can
// gather what comes shortly after its first piece.
TEST(Worker, ANapEndsAtTheWakeThatGivesItMore) {
  core::Worker w;
  int given = 0, taken = 0;  // under w's lock
  std::promise<void> entered;
  std::promise<int> gathered;
  {
    core::Worker::Lock lock(w.mutex());
    w.start(
        lock, [&] { return given > taken; },
        [&](core::Worker::Lock& held) {
          entered.set_value();
          EXPECT_TRUE(w.nap(held, 1h, [&] { return given >= 2; }));
          gathered.set_value(given);
          taken = given;
          return Status{};
        });
    given = 1;
  }
  w.wake();
  entered.get_future().wait();
  {
    core::Worker::Lock lock(w.mutex());
    given = 2;
  }
  w.wake();
  EXPECT_EQ(gathered.get_future().get(), 2);
  w.stop();
}

}  // namespace
