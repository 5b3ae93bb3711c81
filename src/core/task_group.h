#pragma once
// The coroutines one manager spawns on the runtime, as one group: each
// counted until it has ended, each one's failure reported, all of them
// told to end together, waited for with a bound and then cut short.
//
//   core::TaskGroup tasks("[Feishu]");
//   tasks.spawn(executor, "WebSocket 写入任务", database::error_rows(db, kLogSource),
//               [&](core::TaskGroup::Signals s) { return writer_task(writer, s.cut); });
//   tasks.stop();                             // the children running now end
//   bool ended = tasks.end(clock, 1500ms, 400ms);   // stop, wait, cut, wait
//
// Each child has two tokens of its own. `stop` is the soft end: the child
// ends at the next point its channel's rules name, finishing the step in
// hand (an agent run is never cut). `cut` is the hard end: every wait and
// socket of the child ends now; a cut stops too. stop() and cut() reach the
// children running at the call, never one spawned after it, so a manager
// keeps one group over all its starts and stops.
//
// A child counts from spawn() until its coroutine has ended (its frame,
// with the sockets it held, is gone by then); wait_idle() ends as soon as
// none runs. A child whose coroutine throws is reported as
// core::ReportFailure says: the standard-error line under the group's tag
// and the error row spawn() was given. Children keep the group's state
// alive, so they may outlive the TaskGroup object; what they hand to the
// blocking pool must own what it uses.
//
// spawn, stop, cut and running may be called from any thread; wait_idle and
// end block, so never on a runtime thread.
//
// Include this only in the few files that spawn coroutines: it brings Asio.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/task_count.h"

namespace core {

class TaskGroup {
 public:
  struct Signals {
    CancelToken stop;
    CancelToken cut;
  };
  // Writes the error row of a failed child; may be empty.
  using ErrorRow = std::function<void(const std::string& message)>;

  explicit TaskGroup(std::string tag);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs the coroutine that make(signals) answers on `executor`, as a child
  // of the group; `what` names it in a failure's line and row.
  template <class Make>
  void spawn(const boost::asio::any_io_executor& executor, std::string what, ErrorRow error_row, Make&& make) {
    Child child = join();
    auto task = std::forward<Make>(make)(child.signals());
    boost::asio::co_spawn(executor, std::move(task),
                          Ended{std::move(child), ReportFailure{tag_, std::move(what), std::move(error_row)}});
  }

  // Stops every child running now.
  void stop() const;
  // Cuts every child running now (and stops it).
  void cut() const;
  std::size_t running() const;
  // Waits until no child runs, at most `bound` on `clock`; true when none does.
  bool wait_idle(Clock& clock, std::chrono::milliseconds bound) const;
  // The end of the manager: stop, at most `graceful` for the children to
  // end, then cut and at most `hard` more; true when none runs.
  bool end(Clock& clock, std::chrono::milliseconds graceful, std::chrono::milliseconds hard) const;

 private:
  struct State;

  // A child's place: its tokens in the group's list and its count, held by
  // the coroutine's completion and let go when that runs (or is dropped).
  class Child {
   public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    const Signals& signals() const { return signals_; }

   private:
    friend class TaskGroup;
    void leave();
    std::shared_ptr<State> state_;
    std::list<Signals>::iterator at_;
    TaskCount::Held held_;
    Signals signals_;
  };

  struct Ended {
    Child child;
    ReportFailure report;
    void operator()(std::exception_ptr error) {
      child = Child();
      report(error);
    }
  };

  Child join();

  std::string tag_;
  std::shared_ptr<State> state_;
};

}  // namespace core
