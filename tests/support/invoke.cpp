/*
 * Turns the router's callback answers into blocking calls: invoke waits on a future that the
 * callback fulfils, and invoke_json and invoke_error build on it, each treating the opposite
 * outcome as a test failure. TestApp keeps emitted events in a list guarded by a mutex.
 */
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace testing_support {

commands::Answer invoke(lib::Router& router, const std::string& name, const std::string& payload,
                        std::chrono::milliseconds limit) {
  // Shared with the callback, so an answer that arrives after the wait has timed out still finds a
  // live promise.
  auto answer = std::make_shared<std::promise<commands::Answer>>();
  auto got = answer->get_future();
  if (!router.handle(name, payload, [answer](commands::Answer a) { answer->set_value(std::move(a)); })) {
    return fail(lib::not_found_text(name));
  }
  if (got.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer";
    return fail("no answer");
  }
  return got.get();
}

nlohmann::ordered_json invoke_json(lib::Router& router, const std::string& name, const std::string& payload) {
  auto a = invoke(router, name, payload);
  if (!a) {
    ADD_FAILURE() << name << " " << payload << " was rejected: " << a.error();
    return nullptr;
  }
  return nlohmann::ordered_json::parse(*a);
}

std::string invoke_error(lib::Router& router, const std::string& name, const std::string& payload) {
  auto a = invoke(router, name, payload);
  if (a) {
    ADD_FAILURE() << name << " " << payload << " was accepted: " << *a;
    return "";
  }
  return a.error();
}

void TestApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}

// Copies under the lock, so later emits cannot disturb a caller's iteration.
std::vector<std::pair<std::string, std::string>> TestApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace testing_support
