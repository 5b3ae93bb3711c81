#pragma once
// A tool dispatcher for tests: it records every reply it is handed (with the
// user message) and answers from a script: a fixed rule (a function of the
// reply) or a queue of results. While it lives it is the process-wide
// dispatcher; the one it replaced comes back when it goes.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/client.h"
#include "ai/dispatcher.h"

namespace testing_support {

struct DispatchCall {
  std::string reply;
  std::optional<std::string> user_message;
};

class RecordingDispatcher {
 public:
  using Rule = std::function<std::optional<std::string>(const std::string& reply)>;

  // Without a rule: a reply that holds "__TOOL_CALL__:" gets the next queued
  // result ("tool ok" when the queue is empty); any other reply is final.
  RecordingDispatcher() : RecordingDispatcher(Rule{}) {}
  explicit RecordingDispatcher(Rule rule) : state_(std::make_shared<State>()) {
    state_->rule = std::move(rule);
    previous_ = ai::install_tool_dispatcher(std::make_shared<Impl>(state_));
  }
  ~RecordingDispatcher() { ai::install_tool_dispatcher(previous_); }
  RecordingDispatcher(const RecordingDispatcher&) = delete;
  RecordingDispatcher& operator=(const RecordingDispatcher&) = delete;

  void queue(std::string result) {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(result));
  }
  std::vector<DispatchCall> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  // Runs before each answer, outside the dispatcher's lock (to hold a tool
  // "running" while a test acts).
  void on_dispatch(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
  }

 private:
  struct State {
    std::mutex mutex;
    Rule rule;
    std::vector<std::string> queued;
    std::vector<DispatchCall> calls;
    std::function<void()> hook;
  };
  class Impl final : public ai::ToolDispatcher {
   public:
    explicit Impl(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<std::string> dispatch(const ai::AiClient&, std::string_view reply,
                                        const std::optional<std::string>& user) const override {
      std::function<void()> hook;
      Rule rule;
      {
        std::lock_guard lock(s_->mutex);
        s_->calls.push_back({std::string(reply), user});
        hook = s_->hook;
        rule = s_->rule;
      }
      if (hook) hook();
      if (rule) return rule(std::string(reply));
      if (reply.find("__TOOL_CALL__:") == std::string_view::npos) return std::nullopt;
      std::lock_guard lock(s_->mutex);
      if (s_->queued.empty()) return std::string("tool ok");
      std::string r = std::move(s_->queued.front());
      s_->queued.erase(s_->queued.begin());
      return r;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<const ai::ToolDispatcher> previous_;
};

}  // namespace testing_support
