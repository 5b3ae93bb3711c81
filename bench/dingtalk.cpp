// The DingTalk channel's own costs:
//   ProcessedIdsInsert1M   1,000,000 distinct ids into the handled-id set
//   ProcessedIdsLookup1M   lookups in a set of 1,000,000 ids
//   ProcessedIdsTrim       the handler's trim: the oldest 5,000 of 10,001
//   HandlerIdPath1M        the seen-ids set's first-time check for
//                          1,000,000 messages (the set stays at most 10,000)
//   HandleTextMessage      one text message through handle_bot_message, with
//                          a model peer and a DingTalk peer that answer at once
//   MessageDatabaseWrites  the rows one such message writes, alone
//   MessagePeerTrips       its model request and webhook reply as raw HTTP,
//                          each on a new connection as the handler's are
//   StreamTextFrame/N      one callback frame of N bytes as the stream reads
//                          it: its two debug-log lines, the parse and the
//                          acknowledgement (target: under 100 us each)
// and a last table: a message's total, the part in database writes, the
// peers' round trips, and the handler's own work (the total less both),
// which is to stay under 2 ms; also in the processor time of the thread
// that handles the message, since the peers run on threads of their own.
// The homes live in /dev/shm where it exists: on a shared disk the commits'
// flushes dwarf everything else and move too much for a difference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "median_reporter.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/ordered_set.h"
#include "core/seen_ids.h"
#include "core/services.h"
#include "core/text.h"
#include "database/database.h"
#include "dingtalk/bot_message.h"
#include "dingtalk/stream_frame.h"
#include "log_center/log_center.h"
#include "support/dingtalk_peer.h"
#include "support/endpoint_env.h"
#include "support/model_peer.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"
#include "task_manager/task_manager.h"

namespace {

constexpr int kMillion = 1'000'000;

std::vector<std::string> ids(int n, const char* prefix = "msg-") {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

void per_id(benchmark::State& state, int n) {
  state.counters["ns_per_id"] =
      benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessedIdsInsert1M(benchmark::State& state) {
  const auto all = ids(kMillion);
  for (auto _ : state) {
    core::InsertionOrderedSet set;
    for (const auto& id : all) set.insert(id);
    benchmark::DoNotOptimize(set.size());
    state.PauseTiming();
    { auto drop = std::move(set); }
    state.ResumeTiming();
  }
  per_id(state, kMillion);
}

void BM_ProcessedIdsLookup1M(benchmark::State& state) {
  const auto all = ids(kMillion);
  const auto missing = ids(kMillion / 2, "other-");
  core::InsertionOrderedSet set;
  for (const auto& id : all) set.insert(id);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (int i = 0; i < kMillion / 2; ++i) hits += set.contains(all[i * 2]) + set.contains(missing[i]);
    benchmark::DoNotOptimize(hits);
  }
  per_id(state, kMillion);
}

void BM_ProcessedIdsTrim(benchmark::State& state) {
  const auto all = ids(core::kSeenIdsLimit + 1);
  for (auto _ : state) {
    state.PauseTiming();
    core::InsertionOrderedSet set;
    for (const auto& id : all) set.insert(id);
    state.ResumeTiming();
    set.trim(core::kSeenIdsLimit, core::kSeenIdsDropped);
    benchmark::DoNotOptimize(set.size());
  }
}

void BM_HandlerIdPath1M(benchmark::State& state) {
  const auto all = ids(kMillion);
  for (auto _ : state) {
    core::SeenIds processed;
    for (const auto& id : all) benchmark::DoNotOptimize(processed.first_time(id));
    benchmark::DoNotOptimize(processed.size());
  }
  per_id(state, kMillion);
}

// A home with a model and both peers; one message handled to learn what a
// message sends and writes.
struct Channel {
  testing_support::TempHome home;
  std::filesystem::path log_dir = testing_support::make_temp_dir("dingtalk-bench");
  testing_support::ModelPeer model;
  testing_support::DingTalkPeer peer;
  testing_support::ScopedEnv env;
  core::Services services;
  core::CurrentServices current{services};
  std::shared_ptr<database::Database> db;
  feishu::SharedStatus status;
  core::SeenIds processed;
  dingtalk::DingTalkConfig config{peer.options().client_id, peer.options().client_secret};
  std::string webhook = peer.session_webhook();
  core::http::Request model_request, webhook_request;
  int64_t logs_per_message = 0;
  int64_t n = 0;

  Channel() {
    env.no_proxy().endpoint(core::kDingtalkApi, peer.origin());
    core::set_debug_log_dir(log_dir);
    db = database::Database::open().value();
    log_center::install(services, db);
    (void)db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-bench", "peer-model", 0.7, 512});
    const int64_t before = log_rows();
    handle();
    logs_per_message = log_rows() - before;
    model_request = replay(model.requests("/v1/chat/completions").back(), model.origin());
    webhook_request = replay(peer.requests(testing_support::DingTalkPeer::kWebhookPath).back(), peer.origin());
  }
  ~Channel() {
    services.stop();
    core::set_debug_log_dir({});
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }
  // get_logs waits for the rows the log writer still holds.
  int64_t log_rows() { return static_cast<int64_t>(db->get_logs(1'000'000, std::nullopt, 0).value().size()); }
  static core::http::Request replay(const testing_support::RecordedRequest& r, const std::string& origin) {
    core::http::Request out;
    out.method = r.method;
    out.url = origin + r.target;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Type" || name == "Authorization") out.header(name, value);
    }
    out.body = r.body;
    return out;
  }
  std::string message() {
    nlohmann::json m = {{"conversationType", "1"}, {"msgId", "bench-" + std::to_string(++n)}, {"msgtype", "text"},
                        {"senderNick", "小明"},    {"senderStaffId", "staff-1"},             {"sessionWebhook", webhook},
                        {"text", {{"content", "今天北京天气怎么样？"}}}};
    return m.dump();
  }
  void handle() { dingtalk::handle_bot_message(message(), config, db, status, processed); }
  // The peers keep every request; forget them now and then.
  void tidy() {
    if (n % 256 == 0) {
      model.reset();
      peer.reset();
    }
  }
};

void BM_HandleTextMessage(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  Channel c;
  for (auto _ : state) {
    c.handle();
    state.PauseTiming();
    c.tidy();
    state.ResumeTiming();
  }
  if (c.status.get().messages_replied != uint64_t(c.n)) state.SkipWithError("a message went unanswered");
}

void BM_MessageDatabaseWrites(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  Channel c;
  auto registry = task_manager::task_manager();
  for (auto _ : state) {
    (void)c.db->add_chat_message("dingtalk_channel", "user", "今天北京天气怎么样？");
    auto task = registry->create_task(c.db, "dingtalk", "钉钉消息: 今天北京天气怎么样？");
    // create_task and complete_task write a log row each through the log writer.
    for (int64_t i = 2; i < c.logs_per_message; ++i) {
      (void)c.db->add_log(database::LogLevel::info, "agent", "Agent 迭代 1/100");
    }
    if (task) registry->complete_task(c.db, task_manager::row_id(*task).value_or(0), "Hello from the model peer.");
    (void)c.db->add_chat_message("dingtalk_channel", "assistant", "Hello from the model peer.");
  }
  state.counters["log_rows"] = double(c.logs_per_message);
}

void BM_MessagePeerTrips(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  Channel c;
  for (auto _ : state) {
    // Fresh clients, as the handler makes them: a new connection each.
    auto model = *core::http::Client::build(core::http::ClientOptions(std::chrono::seconds(30)));
    auto answer = model.send(c.model_request);
    auto webhook = *core::http::Client::build(core::http::ClientOptions(std::chrono::seconds(30)));
    auto replied = webhook.send(c.webhook_request);
    if (!answer || !replied) state.SkipWithError("a peer did not answer");
    benchmark::DoNotOptimize(answer);
    ++c.n;
    c.tidy();
  }
}

void BM_StreamTextFrame(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  const auto dir = testing_support::make_temp_dir("dingtalk-frame");
  core::set_debug_log_dir(dir);
  nlohmann::json data = {{"msgtype", "text"}, {"text", {{"content", ""}}}};
  std::string content;
  while (content.size() + 3 < static_cast<std::size_t>(state.range(0)) - 160) content += "字";
  data["text"]["content"] = content;
  const std::string frame =
      nlohmann::json{{"type", "CALLBACK"},
                     {"headers", {{"topic", "/v1.0/card/instances/callback"}, {"messageId", "c-1"}}},
                     {"data", data.dump()}}
          .dump();
  for (auto _ : state) {
    core::debug_log_both(dingtalk::kDebugLog,
                         "[DingTalk] 收到WS消息: " + std::string(core::utf8_truncate_bytes(frame, 300)));
    auto read = dingtalk::read_stream_frame(frame);
    core::debug_log_both(dingtalk::kDebugLog,
                         "[DingTalk] 收到回调: topic=" + read->topic + ", id=" + read->message_id);
    benchmark::DoNotOptimize(dingtalk::callback_ack(read->message_id));
  }
  state.counters["frame_bytes"] = double(frame.size());
  core::set_debug_log_dir({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_ProcessedIdsInsert1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessedIdsLookup1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessedIdsTrim)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerIdPath1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamTextFrame)->Arg(300)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
// Loopback figures move with the machine's load; medians of a few
// repetitions keep the last table's differences meaningful.
BENCHMARK(BM_HandleTextMessage)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MessageDatabaseWrites)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MessagePeerTrips)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const bool in_memory = bench_support::homes_in_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.micros;
  if (m.count("BM_HandleTextMessage") && m.count("BM_MessageDatabaseWrites") && m.count("BM_MessagePeerTrips")) {
    const double total = m["BM_HandleTextMessage"], db = m["BM_MessageDatabaseWrites"], trips = m["BM_MessagePeerTrips"];
    std::printf("\n%-46s %10s\n", "One text message (medians)", "us");
    std::printf("%-46s %10s\n", "database in", in_memory ? "/dev/shm" : "TMPDIR");
    std::printf("%-46s %10.1f\n", "total", total);
    std::printf("%-46s %10.1f\n", "database writes", db);
    std::printf("%-46s %10.1f\n", "peer round trips (model, webhook)", trips);
    std::printf("%-46s %10.1f  (target: under 2000)\n", "own work (total - writes - round trips)", total - db - trips);
    auto& cpu = reporter.cpu_micros;
    std::printf("%-46s %10.1f\n", "the same in processor time of the thread",
                cpu["BM_HandleTextMessage"] - cpu["BM_MessageDatabaseWrites"] - cpu["BM_MessagePeerTrips"]);
  }
  benchmark::Shutdown();
  return 0;
}
