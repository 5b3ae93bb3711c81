#include <utility>

#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/asio_runtime.h"
#include "core/diag.h"

namespace core {

namespace {

thread_local bool t_runtime_thread = false;

class EventLoop {
 public:
  EventLoop() : guard_(boost::asio::make_work_guard(io_)) {
    unsigned hw = std::thread::hardware_concurrency();
    threads_ = hw >= 4 ? 4 : 2;
    for (int i = 0; i < threads_; ++i) {
      std::thread([this] {
        t_runtime_thread = true;
        io_.run();
      }).detach();
    }
  }
  // The hint keeps what a handler posts on its own thread. By default each
  // post wakes another sleeping runtime thread, so the steps of one message
  // hopped from thread to thread, and a wake-up costs more than the work of
  // a small message. The other threads still take what is posted from
  // outside the runtime (the pool, the main thread) while one is busy.
  // Locking stays on, as for any number of threads.
  boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  int threads_;
};

EventLoop& loop() {
  // Never destroyed: detached threads may still use it while the process exits.
  static EventLoop* instance = new EventLoop();
  return *instance;
}

// A pool that starts a thread whenever a job waits and no thread is idle,
// up to kMaxThreads, and lets a thread go after kIdle without work.
class BlockingPool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    // An idle thread counts as idle until it wakes, so several jobs that
    // arrive together must not all wait for the same one.
    if (idle_ > 0) cv_.notify_one();
    if (static_cast<int>(jobs_.size()) > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  static constexpr int kMaxThreads = 512;
  static constexpr std::chrono::seconds kIdle{10};

  void work() {
    t_runtime_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_failure("[Runtime]", "后台任务", std::current_exception());
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

BlockingPool& pool() {
  static BlockingPool* instance = new BlockingPool();
  return *instance;
}

}  // namespace

boost::asio::io_context& io_context() { return loop().io_; }

bool has_current_runtime() { return t_runtime_thread; }

int runtime_threads() { return loop().threads_; }

void spawn(std::function<void()> fn) { boost::asio::post(loop().io_, std::move(fn)); }

void spawn_blocking(std::function<void()> fn) { pool().submit(std::move(fn)); }

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_failure(std::string_view tag, std::string_view what, const std::exception_ptr& error,
                    const std::function<void(const std::string& message)>& error_row) {
  std::string message = std::string(what) + "异常退出: " + exception_text(error);
  diag(std::string(tag) + " " + message);
  // The row is a database write, which may wait for the disk or a lock:
  // the pool writes it, not the runtime thread that reports.
  if (error_row) spawn_blocking([error_row, message = std::move(message)] { error_row(message); });
}

void ReportFailure::operator()(std::exception_ptr error) const {
  if (error) report_failure(tag, what, error, error_row);
}

void run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(loop().io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

}  // namespace core
