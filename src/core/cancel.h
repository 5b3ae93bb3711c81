#pragma once
// A cancel token: one side calls cancel(), the work on any other thread
// notices it, either by asking cancelled() between steps or by having
// registered a wake-up that cancel() runs (a blocked HTTP transfer, a wait).
//
// Copies share one state, so a token handed to a request, a retry loop and
// a task's cancel button is one token. A default-built token is live and
// uncancelled. Every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace core {

class CancelToken {
 public:
  CancelToken();

  // Cancels; idempotent. Runs the registered wake-ups before returning.
  void cancel() const;
  bool cancelled() const;
  // Waits up to d; true as soon as the token is cancelled.
  bool wait_for(std::chrono::milliseconds d) const;

  // While alive, fn runs once when the token is cancelled (at once when it
  // already is). fn runs under the token's lock: keep it short and never
  // touch the token from it. Destroying the registration waits for a
  // running fn, so what fn uses may be freed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(std::weak_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void release();
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
