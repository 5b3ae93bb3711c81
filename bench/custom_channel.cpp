// The custom channel's own costs:
//   ProcessMessage       one message through process_message against the
//                        loopback peer, which answers at once
//   ModelRoundTrip       the same client's one model call alone
//   DatabaseWrites       the rows and the task a plain message writes
//   ExtractJsonField     a 64 KB body parsed and a 10-segment path looked up
//   ConfigText*          the settings record read from and written to text
//   ConfigStore*         load_config / save_config on a database file
// and a last table with the envelope's own work: ProcessMessage minus the
// round trip and the writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "median_reporter.h"
#include "ai/client.h"
#include "ai_client_factory/ai_client_factory.h"
#include "core/json.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "support/model_peer.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"
#include "task_manager/task_manager.h"

namespace {

using testing_support::ModelPeer;
using testing_support::QuietStderr;

constexpr const char* kMessage = "今天北京天气怎么样？";

struct Setup {
  testing_support::TempHome home;
  core::Services services;
  ModelPeer peer;
  std::shared_ptr<database::Database> db;
  bool ok = false;

  Setup() {
    auto opened = database::Database::open();
    if (!opened) return;
    db = *opened;
    ok = bool(db->add_ai_model(
        database::AiModelInput{"peer", "openai", peer.base_url(), "sk-bench-0123456789", "peer-model", 0.7, 512}));
  }
  // The peer and the logs table keep every request and row; forget them now
  // and then so that the figures do not drift with their size.
  void tidy(int64_t i) {
    if (i % 512 != 0) return;
    peer.reset();
    (void)db->clear_logs();
    (void)db->execute_raw("DELETE FROM tasks");
  }
};

void BM_ProcessMessage(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  if (!s.ok) return state.SkipWithError("no database");
  int64_t i = 0;
  for (auto _ : state) {
    auto reply = custom_channel::process_message(s.db, kMessage, "u-1", s.services);
    if (reply.starts_with("处理消息时出错")) state.SkipWithError(reply.c_str());
    benchmark::DoNotOptimize(reply);
    s.tidy(++i);
  }
}

void BM_ModelRoundTrip(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  if (!s.ok) return state.SkipWithError("no database");
  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(s.db, true, "chat");
  const std::vector<ai::ChatMessage> conversation{{"user", kMessage, std::nullopt}};
  int64_t i = 0;
  for (auto _ : state) {
    auto reply = client.call_openai(conversation);
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
    s.tidy(++i);
  }
}

// The five rows of a plain answer, the task's row and its completion.
void BM_DatabaseWrites(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  if (!s.ok) return state.SkipWithError("no database");
  auto tasks = task_manager::task_manager(s.services);
  int64_t i = 0;
  for (auto _ : state) {
    (void)s.db->add_log(database::LogLevel::info, "custom_channel", std::string("收到消息(u-1): ") + kMessage);
    (void)s.db->add_log(database::LogLevel::info, "agent", "Agent 迭代 1/100");
    (void)s.db->add_log(database::LogLevel::debug, "api", "调用 OpenAI API...");
    (void)s.db->add_log(database::LogLevel::debug, "api", "API 返回 12 字符");
    (void)s.db->add_log(database::LogLevel::info, "agent", "Agent 循环结束，返回最终回复");
    auto id = tasks->create_task(s.db, "custom_channel", std::string("自定义通道: ") + kMessage);
    if (id) tasks->complete_task(s.db, task_manager::row_id(*id).value_or(0), "ok");
    s.tidy(++i);
  }
}

// A message of about 64 KB whose text sits ten objects deep, among
// siblings of every kind at each level.
std::string body_64k() {
  std::string inner = R"({"j":"the text","pad":")" + std::string(100, 'p') + "\"}";
  const char* names = "ihgfedcba";
  for (int level = 0; level < 9; ++level) {
    std::string siblings;
    for (int k = 0; k < 40; ++k) {
      siblings += ",\"n" + std::to_string(k) + R"(":{"id":)" + std::to_string(k * 7919) +
                  R"(,"ok":true,"tags":["a","b","c"],"note":"一段中文说明 with ascii"})";
    }
    inner = "{\"" + std::string(1, names[level]) + "\":" + inner + siblings + "}";
  }
  std::string body = R"({"user_id":"u-1","message":)" + inner + ",\"blob\":\"";
  body += std::string(65536 - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

void BM_ExtractJsonField(benchmark::State& state) {
  const std::string body = body_64k();
  const std::string path = "message.a.b.c.d.e.f.g.h.i.j";
  for (auto _ : state) {
    auto doc = core::parse_json_value(body);
    if (!doc) return state.SkipWithError(doc.error().c_str());
    auto text = custom_channel::extract_json_field(*doc, path);
    if (text != "the text") return state.SkipWithError("the path found nothing");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

custom_channel::CustomChannelConfig full_config() {
  custom_channel::CustomChannelConfig c;
  c.name = "我的通道";
  c.mode = custom_channel::ChannelMode::http_polling;
  c.poll_url = "https://example.test/poll";
  c.reply_url = "https://example.test/reply";
  c.poll_interval_secs = 5;
  c.auth_header = "Bearer 0123456789abcdef0123456789abcdef";
  c.message_field = "data.text";
  c.user_id_field = "data.from";
  c.reply_field = "reply";
  return c;
}

void BM_ConfigTextWrite(benchmark::State& state) {
  const auto c = full_config();
  for (auto _ : state) benchmark::DoNotOptimize(custom_channel::write_config_text(c));
}

void BM_ConfigTextRead(benchmark::State& state) {
  const std::string text = custom_channel::write_config_text(full_config()).value();
  for (auto _ : state) {
    auto c = custom_channel::read_config_text(text);
    if (!c) return state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
}

// Each save seals the text and commits it.
void BM_ConfigStoreSave(benchmark::State& state) {
  Setup s;
  if (!s.ok) return state.SkipWithError("no database");
  const auto c = full_config();
  for (auto _ : state) {
    if (auto r = custom_channel::save_config(s.db, c); !r) return state.SkipWithError(r.error().c_str());
  }
}

void BM_ConfigStoreLoad(benchmark::State& state) {
  Setup s;
  if (!s.ok || !custom_channel::save_config(s.db, full_config())) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto c = custom_channel::load_config(s.db);
    if (!c) return state.SkipWithError("nothing loaded");
    benchmark::DoNotOptimize(c);
  }
}

// The loopback figures move with the load of the machine; the medians of a
// few repetitions keep the difference below meaningful.
BENCHMARK(BM_ProcessMessage)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ModelRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DatabaseWrites)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExtractJsonField)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigTextWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigTextRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigStoreSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigStoreLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const bool in_memory = bench_support::homes_in_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.micros;
  if (m.count("BM_ProcessMessage") && m.count("BM_ModelRoundTrip") && m.count("BM_DatabaseWrites")) {
    const double total = m["BM_ProcessMessage"], trip = m["BM_ModelRoundTrip"], writes = m["BM_DatabaseWrites"];
    std::printf("\n%-44s %10s\n", "One custom-channel message (wall time)", "us");
    std::printf("%-44s %10.1f\n", "process_message", total);
    std::printf("%-44s %10.1f\n", "model round trip", trip);
    std::printf("%-44s %10.1f\n", "database writes", writes);
    std::printf("%-44s %10.1f\n", "own work (target < 1000)", total - trip - writes);
    std::printf("(homes %s)\n", in_memory ? "in /dev/shm" : "under TMPDIR");
  }
  benchmark::Shutdown();
  return 0;
}
