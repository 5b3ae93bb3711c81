/*
 * Runs one chat turn in the background and tells the page about it through events. The command
 * registers the task id, takes the cancel token of that entry and hands both to a pool job, which
 * calls execute_streaming_task. That body picks a prompt level from the latest user message,
 * builds a client for it and passes a logging callback into the agent loop; each report becomes a
 * database row and a step event. Success is announced by the body itself, while a failure travels
 * back as a Status and is turned into the error event by the job.
 */
#include "commands/streaming.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "ai/config.h"
#include "ai/intent.h"
#include "ai_client_factory/ai_client_factory.h"
#include "commands/registry.h"
#include "core/pool_jobs.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "platform/app.h"
#include "task_manager/task_manager.h"

namespace commands::streaming {

using ::ai::PromptLevel;
using log_center::LogSource;

namespace {

// The services set's running turns. A cancelled turn ends its request at
// once; a tool it runs ends at its own limit.
const core::ServiceSlot<core::PoolJobs> CHAT_TURNS;
constexpr std::chrono::milliseconds kTurnsStopBound{3000};

// Turns the event into JSON through its own conversion and sends it as compact text, so an event
// type used here needs a conversion to OrderedJson.
template <class Event>
void emit(platform::AppHandle* app, const char* name, const Event& event) {
  // Without an application handle the event is dropped and the turn goes on.
  if (!app) return;
  core::OrderedJson j = event;
  app->emit(name, core::dump_compact(j));
}

// The text after the first ":" at or after `from`, or npos.
std::size_t after_colon(std::string_view m, std::size_t from) {
  std::size_t colon = m.find(':', from);
  // A colon at the very end gives m.size(), which substr still accepts and answers with empty
  // text.
  return colon == std::string_view::npos ? colon : colon + 1;
}

// Splits a report at its markers: "📥 in: a 📤 out: b" gives input "a" and output "b". The label
// between a marker and its colon is dropped. Just the ASCII ":" counts as the colon; the
// full-width one has other bytes and is not matched.
void split_input_output(std::string_view m, Step& step) {
  constexpr std::string_view kIn = "📥", kOut = "📤";
  auto trimmed = [](std::string_view s) { return std::string(core::trim_white_space(s)); };
  std::size_t in = m.find(kIn);
  if (in != std::string_view::npos) {
    std::size_t a = after_colon(m, in + kIn.size());
    // With no colon after the input marker there is no label to cut off, so the message is kept
    // whole as output, untrimmed.
    if (a == std::string_view::npos) {
      step.output = std::string(m);
      return;
    }
    std::string_view rest = m.substr(a);
    std::size_t out = rest.find(kOut);
    // Input alone: output stays absent, which is different from an empty output.
    if (out == std::string_view::npos) {
      step.input = trimmed(rest);
      return;
    }
    step.input = trimmed(rest.substr(0, out));
    std::string_view from_out = rest.substr(out);
    // Starting at 0 is as good as starting behind the marker, since no byte of a multi-byte UTF-8
    // character can equal ":".
    std::size_t b = after_colon(from_out, 0);
    // Without a colon the output keeps its marker, so "📤 done" stays "📤 done".
    step.output = trimmed(b == std::string_view::npos ? from_out : from_out.substr(b));
    return;
  }
  // Output marker alone: the text in front of it is left out and input stays absent.
  std::size_t out = m.find(kOut);
  if (out != std::string_view::npos) {
    std::string_view from_out = m.substr(out);
    std::size_t b = after_colon(from_out, kOut.size());
    step.output = trimmed(b == std::string_view::npos ? from_out : from_out.substr(b));
    return;
  }
  step.output = std::string(m);
}

}  // namespace

// The source decides the step's type and name, the level decides its status. Source "tool:search"
// with level "info" gives type "tool", name "调用 search" and status "running".
Step step_of_report(std::string_view level, std::string_view source, std::string_view message) {
  Step step;
  bool with_parts = false;
  if (source.starts_with("tool:")) {
    step.step_type = "tool";
    // 5 is the length of "tool:"; what follows is the tool's name.
    step.name = "调用 " + std::string(source.substr(5));
    with_parts = true;
  } else if (source == "api") {
    step.step_type = step.name = "api";
    with_parts = true;
  } else if (source == "tool") {
    step.step_type = step.name = "tool";
  } else if (source == "skill") {
    step.step_type = "tool";
    step.name = "skill";
  } else if (source == "agent") {
    step.step_type = step.name = "agent";
  } else {
    // A source not listed above is shown as a thinking step under its own name.
    step.step_type = "thinking";
    step.name = std::string(source);
  }
  // These are the two states a step can take here; no step says that it is done. The end of the
  // turn is told by the complete or error event instead.
  step.status = level == "error" ? "error" : "running";
  if (with_parts) {
    split_input_output(message, step);
  } else {
    step.output = std::string(message);
  }
  return step;
}

Status execute_streaming_task(platform::AppHandle* app, const std::string& task_id,
                              std::vector<::ai::ChatMessage> messages, const DbHandle& db,
                              const core::CancelToken& cancel) {
  // Taken before the classification, so the reported duration covers the whole turn and not just
  // the agent loop.
  const auto started = std::chrono::steady_clock::now();
  const std::string tag = "[Task " + task_id + "] ";
  log_center::log_debug(LogSource::chat, tag + "Sending start step event");
  emit(app, task_manager::kTaskStepEvent,
       task_manager::TaskStepEvent{task_id, "thinking", "开始处理", "running", std::nullopt, std::nullopt,
                                   std::nullopt});
  log_center::log_debug(LogSource::chat, tag + "Start step event sent");

  // The start event is already out by now, so the page sees a running step first and then the
  // error event sent by the caller.
  if (!::ai::load_ai_config_from_db(db).enabled) return fail("AI 未启用");

  std::string text;
  // Searches from the back: with user A, assistant, user B the level is chosen from B. With no
  // user message the text stays empty and is classified as such.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      text = it->content;
      break;
    }
  }
  // One token for the whole turn: a cancel ends the request in flight, be it
  // the classifier's, the memory recall's or a round's.
  const auto cancelled_turn = [] { return fail(std::string(::ai::kCancelledTurnText)); };
  if (cancel.cancelled()) return cancelled_turn();
  PromptLevel level = ::ai::classify_intent(db, text, cancel);
  // classify_intent answers with a level and has no way to report a failure here, so a cancel
  // during it must be read from the token before a client is built.
  if (cancel.cancelled()) return cancelled_turn();
  ::ai::AiClient client = ai_client_factory::create_ai_client_for_level(db, true, "chat", level);
  client.cancel = cancel;

  // Captures by reference, so it may be used just while this function runs; chat_with_stats is
  // called within it. The database row is written before the page hears of the step.
  auto on_log = [&](const database::LogLevel& lvl, std::string_view source, std::string_view message) {
    database::log_row(db, lvl, source, message);
    Step step = step_of_report(lvl.text(), source, message);
    // Has to come before the event is built, because that moves the strings out of step.
    log_center::log_debug(LogSource::chat, tag + "Emitting step: type=" + step.step_type + ", name=" + step.name);
    emit(app, task_manager::kTaskStepEvent,
         task_manager::TaskStepEvent{task_id, std::move(step.step_type), std::move(step.name),
                                     std::move(step.status), std::move(step.input), std::move(step.output),
                                     std::nullopt});
  };
  auto response = client.chat_with_stats(std::move(messages), on_log);
  // Measured once, so the complete event and the log row carry the same number.
  const uint64_t duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // Leaves without a complete event; the caller sends the error event, so the page gets one ending
  // and not two.
  if (!response) return fail(std::move(response.error()));

  emit(app, task_manager::kTaskCompleteEvent,
       task_manager::TaskCompleteEvent{task_id, response->content, response->model, response->total_tokens,
                                       response->iterations, response->tool_calls, response->skills_used,
                                       duration_ms});
  database::log_row(db, database::LogLevel::info, "chat", "✅ 任务完成 (" + std::to_string(duration_ms) + "ms)");
  return {};
}

void start_chat_task_streaming(core::Services& services, platform::AppHandle* app, const DbHandle& db,
                               const std::string& task_id, std::vector<::ai::ChatMessage> messages) {
  auto registry = task_manager::task_manager(services);
  // Must come before cancel_token, so that the token belongs to the new entry and not to an older
  // one under the same id.
  registry->register_task(task_id);
  const core::CancelToken cancel = registry->cancel_token(task_id);
  // The loop blocks for the whole turn (storage, model calls, tools), so it
  // runs on the blocking pool; the page hears of it only through events.
  core::PoolJobs& turns = core::PoolJobs::in(services, CHAT_TURNS, "chat turns", kTurnsStopBound);
  // The job owns its copies of the id, the token and the messages, but app is a plain pointer: the
  // handle has to outlive the running turns. The token is also given to start, besides being used
  // inside the job.
  const bool started = turns.start(
      [app, db, task_id, registry, cancel, messages = std::move(messages)]() mutable {
        auto outcome = execute_streaming_task(app, task_id, std::move(messages), db, cancel);
        // Done before the error event, so the id is already released when the page hears of the
        // failure. The complete event goes out earlier, from inside the body, while the entry is
        // still held.
        registry->unregister_task(task_id);
        if (!outcome) emit(app, task_manager::kTaskErrorEvent, task_manager::TaskErrorEvent{task_id, outcome.error()});
      },
      cancel);
  // Only once the program is quitting.
  if (!started) registry->unregister_task(task_id);
}

}  // namespace commands::streaming

namespace commands {

// The handler's list follows the parameter order of the function; the page supplies "taskId" and
// "messages".
void register_streaming_commands(CommandTable& table) {
  table.add("start_chat_task_streaming", Kind::async,
            handler(&streaming::start_chat_task_streaming, services, app, db, arg<std::string>("taskId"),
                    arg<std::vector<::ai::ChatMessage>>("messages")));
}

}  // namespace commands
