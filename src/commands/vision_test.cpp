/*
 * Runs a single vision test in the background and lets the page stop it or ask about it. A start
 * claims the shared state first, then loads the model settings and hands a job to the services
 * set's pool; the job sends step events, sends the complete event and stores the result. Stop and
 * status work on that same state under its lock. Because the claim comes first, each way out that
 * leaves no job running has to clear the running flag again, or later starts would be refused.
 */
#include "commands/vision_test.h"

#include <memory>
#include <utility>

#include "ai/config.h"
#include "commands/registry.h"
#include "core/pool_jobs.h"
#include "core/services.h"
#include "core/tunable.h"
#include "platform/app.h"

namespace commands::vision_test {

core::ServiceSlot<VisionTestState> VISION_TEST;

namespace {

// Counted in base64 characters, four of which carry three bytes. Both limits are multiples of
// four, so a cut text still ends on a whole group: 50000 characters are the first 37500 bytes of
// the picture file.
constexpr std::size_t kThumbnail = 50000;
constexpr std::size_t kScreenThumbnail = 80000;

// Base64 is ASCII, so a cut at any byte is a cut at a character.
std::optional<std::string> cut(const std::optional<std::string>& picture, std::size_t limit) {
  if (!picture) return std::nullopt;
  // A picture of exactly the limit is passed whole; an absent one stays absent and does not become
  // empty text.
  return picture->size() <= limit ? *picture : picture->substr(0, limit);
}

// Makes the state on first use, then reads the slot again so that the caller shares what the slot
// holds.
std::shared_ptr<VisionTestState> state_in(core::Services& in) {
  if (auto held = VISION_TEST.shared(in)) return held;
  VISION_TEST.set(in, std::make_shared<VisionTestState>());
  return VISION_TEST.shared(in);
}

// Read once when a run starts, so a change reaches later runs and leaves the current one alone.
const core::Tunable<va::Desktop> run_desktop;

// The services set's run. A cancelled run ends its request at once and its
// pause within a slice of it.
const core::ServiceSlot<core::PoolJobs> VISION_TEST_RUN;
constexpr std::chrono::milliseconds kRunStopBound{3000};

void emit(platform::AppHandle* app, std::string_view event, const core::OrderedJson& payload) {
  if (!app) return;
  app->emit(event, core::dump_compact(payload));
}

}  // namespace

void to_json(core::OrderedJson& j, const VisionStepEvent& e) {
  j = core::OrderedJson::object();
  j["iteration"] = e.iteration;
  j["action_type"] = e.action_type;
  j["x"] = e.x;
  j["y"] = e.y;
  j["text"] = e.text;
  j["reasoning"] = e.reasoning;
  j["success"] = e.success;
  j["error"] = e.error;
  j["thumbnail"] = e.thumbnail;
  j["screen_thumbnail"] = e.screen_thumbnail;
}

// The values are matched to the fields by position. Several neighbours share a type, such as x and
// y, so a swap would still compile; keep this order equal to the struct's.
VisionStepEvent step_event(const va::VisionTestStep& s) {
  return {s.iteration, s.action.action_type, s.action.x, s.action.y, s.action.text, s.action.reasoning,
          s.success, s.error, cut(s.screenshot_base64, kThumbnail), cut(s.screen_screenshot_base64, kScreenThumbnail)};
}

void to_json(core::OrderedJson& j, const VisionCompleteEvent& e) {
  j = core::OrderedJson::object();
  j["success"] = e.success;
  j["total_iterations"] = e.total_iterations;
  j["final_status"] = e.final_status;
  j["error"] = e.error;
}

void to_json(core::OrderedJson& j, const VisionTestStatus& s) {
  j = core::OrderedJson::object();
  j["running"] = s.running;
  j["result"] = s.result;
}

void set_run_desktop(va::Desktop desktop) { run_desktop.set(desktop); }

namespace {

Result<std::string> start_vision_test(core::Services& services, const DbHandle& db, platform::AppHandle* app,
                                      const std::string& app_name, const std::string& task_description,
                                      std::optional<uint32_t> max_iterations, std::optional<uint64_t> delay_ms) {
  auto state = state_in(services);
  // A fresh token for each run, so a cancel meant for an earlier run cannot reach this one.
  core::CancelToken cancel;
  {
    // Check and claim happen under one lock, so of two starts arriving together just one gets
    // through.
    std::lock_guard lock(state->lock);
    if (state->running) return fail("已有视觉测试正在运行，请先停止");
    state->running = true;
    state->cancel = cancel;
    // While the new run goes on, a status query shows no result instead of the previous one.
    state->result.reset();
  }
  ::ai::AiConfig config = ::ai::load_ai_config_from_db(db);
  // The settings are read without the lock, as that is a database call. A refusal here gives the
  // claim back, but the previous result is already gone.
  if (!config.enabled) {
    std::lock_guard lock(state->lock);
    state->running = false;
    return fail("AI 未启用，请先在设置中启用 AI 并配置 API Key");
  }
  // Defaults when the page leaves them out: 20 iterations and a delay of 2000 ms.
  va::VisionTestConfig test{app_name, task_description, max_iterations.value_or(20), delay_ms.value_or(2000)};
  core::PoolJobs& runs = core::PoolJobs::in(services, VISION_TEST_RUN, "vision test", kRunStopBound);
  // The job holds its own copies and a share of the state, so nothing in it refers to this
  // function's locals. app is a plain pointer and has to outlive the run.
  const bool started = runs.start(
      [test = std::move(test), config = std::move(config), state, cancel, app, desktop = run_desktop.get()] {
        auto on_step = [app](va::VisionTestStep step) {
          emit(app, "vision_test:step", core::OrderedJson(step_event(step)));
        };
        va::VisionTestResult result = va::run_vision_test(test, config, on_step, cancel, desktop);
        // Built before the result is moved into the state below, since its fields are read here.
        emit(app, "vision_test:complete",
             core::OrderedJson(VisionCompleteEvent{result.success, result.total_iterations, result.final_status,
                                                   result.error}));
        // Result and flag change under one lock, so a status query cannot see the run ended with
        // its result still missing.
        std::lock_guard lock(state->lock);
        state->result = std::move(result);
        state->running = false;
      },
      cancel);
  if (!started) {
    // Only once the program is quitting.
    std::lock_guard lock(state->lock);
    state->running = false;
  }
  return std::string("✅ 视觉自动化测试已启动");
}

// Asks for the stop and returns without waiting. The running flag stays set until the job ends, so
// a start right after a stop can still be refused.
std::string stop_vision_test(core::Services& services) {
  auto state = state_in(services);
  std::lock_guard lock(state->lock);
  if (!state->running) return "没有正在运行的测试";
  state->cancel.cancel();
  return "⏹️ 正在停止视觉测试...";
}

VisionTestStatus get_vision_test_status(core::Services& services) {
  auto state = state_in(services);
  std::lock_guard lock(state->lock);
  // Both values are copied under the lock and so belong to the same moment.
  return VisionTestStatus{state->running, state->result};
}

}  // namespace

}  // namespace commands::vision_test

namespace commands {

void register_vision_test_commands(CommandTable& table) {
  namespace v = vision_test;
  // This function takes db before app, and the handler's list has to follow that order.
  table.add("start_vision_test", Kind::async,
            handler(&v::start_vision_test, services, db, app, arg<std::string>("appName"),
                    arg<std::string>("taskDescription"), opt<uint32_t>("maxIterations"), opt<uint64_t>("delayMs")));
  table.add("stop_vision_test", Kind::async, handler(&v::stop_vision_test, services));
  table.add("get_vision_test_status", Kind::async, handler(&v::get_vision_test_status, services));
  table.add("vision_test_capture_preview", Kind::async,
            handler(&v::vision_test_capture_preview, arg<std::string>("appName")));
}

}  // namespace commands
