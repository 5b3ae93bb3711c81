/*
 * Keeps sets of services, their stop steps and the choice of the current set. Slot indexes come
 * from one counter for the whole process, so an index means the same slot in every set. The
 * current set is a single atomic pointer that CurrentServices swaps in and restores, with the
 * process's own set behind it when it is null.
 */
#include "core/services.h"

#include <cstdio>
#include <cstdlib>

#include "core/bounded.h"

namespace core {

namespace detail {

namespace {
// Initialized at compile time, so slots that are global objects can draw an index during start-up
// in whatever order their files are initialized.
constinit std::atomic<std::size_t> g_slots{0};
}  // namespace

std::size_t next_service_slot() {
  std::size_t index = g_slots.fetch_add(1);
  if (index >= kMaxServiceSlots) {
    std::fprintf(stderr, "too many service slots: raise kMaxServiceSlots\n");
    std::abort();
  }
  return index;
}

}  // namespace detail

namespace {

constinit std::atomic<Services*> g_current{nullptr};

}  // namespace

Services::Services() = default;

// The steps run before the cells are emptied, so they can still read the slots. Deleting a holder
// gives up the set's share only; an object lives on while another shared_ptr holds it.
Services::~Services() {
  stop();
  for (Cell& c : cells_) delete c.value.load(std::memory_order_acquire);
}

Services& Services::process() {
  // Never destroyed: detached threads may still read its slots at exit.
  static Services* own = new Services();
  return *own;
}

Services& Services::current() {
  Services* s = g_current.load(std::memory_order_acquire);
  return s ? *s : process();
}

void Services::add_stop_step(std::string name, std::chrono::milliseconds bound, std::function<void()> step) {
  std::lock_guard lock(mutex_);
  steps_.push_back({std::move(name), bound, std::move(step)});
}

std::vector<StopOutcome> Services::stop() {
  std::vector<Step> steps;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but run without it, so a step may call add_stop_step without
    // deadlock, and a second stop() does not repeat a step.
    steps.swap(steps_);
  }
  std::vector<StopOutcome> outcomes;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    // A step still running at its bound is left behind, its thread going on.
    auto step = run_bounded(it->run, it->bound);
    // A step that threw has ended, so it counts as finished; false covers both a cut-off and a
    // thread that could not start.
    const bool finished = step.end == BoundedEnd::finished || step.end == BoundedEnd::threw;
    if (step.end == BoundedEnd::threw) {
      std::fprintf(stderr, "a stop step failed: %s\n", step.error.c_str());
    } else if (step.end == BoundedEnd::not_started) {
      std::fprintf(stderr, "stop step \"%s\" could not start: %s\n", it->name.c_str(), step.error.c_str());
    } else if (!finished) {
      std::fprintf(stderr, "stop step \"%s\" cut off after %lld ms\n", it->name.c_str(),
                   static_cast<long long>(it->bound.count()));
    }
    outcomes.push_back({it->name, finished});
  }
  return outcomes;
}

CurrentServices::CurrentServices(Services& services)
    : previous_(g_current.exchange(&services, std::memory_order_acq_rel)) {}

CurrentServices::~CurrentServices() { g_current.store(previous_, std::memory_order_release); }

}  // namespace core
