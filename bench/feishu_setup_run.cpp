// One whole Feishu one-click setup with the recording "playwright"
// stand-in answering every page script and navigation at once, and the
// manual clock taking the pauses and the fifteen connection checks: what is
// left is the flow's own work outside the browser and the fixed waits
// (building the scripts, reading the answers, masking and writing every
// line to the logs table, the setup file and standard error, the settings)
// plus the round trips to the stand-in. Target: under 1 s a run.
//
// A second benchmark times the same 24 tool calls alone, so the last table
// can show the flow's own part: the run less the calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "database/database.h"
#include "feishu/feishu_ws.h"
#include "feishu/setup_app.h"
#include "feishu/setup_bridge.h"
#include "machine_load.h"
#include "mcp/mcp.h"
#include "median_reporter.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/playwright_peer.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;
using testing_support::FeishuPeer;
using testing_support::FixtureReply;

const std::string kAppId = "cli_bench_setup";
const std::string kSecret = "BenchSetupSecretValue000001";
const std::string kToken = "bench'csrf-token-0123456789";
constexpr int kToolCalls = 24;  // 8 navigations and 16 scripts
constexpr int kFixedWaitSeconds = 2 + 2 + 3 + 3 + 3 + 5 + 15 + 4 + 4 + 4;

json result(const json& value) {
  return {{"text", "### Result\n" + json(value.dump()).dump() + "\n### Ran Playwright code\n```js\n```"}};
}

// The page scripts' answers of a run where every step works and the long
// connection never comes up (all fifteen checks).
json run_code_replies() {
  const std::string console = "http://feishu-console.localhost:9";
  return json::array({
      result("restored"),
      result({{"url", console + "/app"}, {"title", "开发者后台"}, {"isLoggedIn", true}}),
      result({{"success", true}, {"app_id", kAppId}, {"message", "应用创建完成"}}),
      result({{"app_id", kAppId}, {"app_secret", kSecret}, {"url", console + "/app/" + kAppId + "/info"}}),
      result({{"success", true}, {"steps", {"add_bot_clicked", "bot_page_loaded"}}}),
      result({{"revoked", false}, {"msg", "no_pending_review"}}),
      result({{"csrfToken", kToken}, {"found", true}}),
      result({{"ok", true}, {"status", 200}, {"code", 0}, {"msg", "success"}}),
      result({{"ok", true}, {"status", 200}, {"code", 0}, {"msg", "success"}}),
      result({{"ok", true}, {"status", 200}, {"code", 0}, {"msg", "success"}}),
      result({{"success", true}, {"msg", "event_added_via_ui"}, {"steps", {"edit_icon_clicked", "long_conn_selected"}}}),
      result({{"success", true}, {"msg", "p2p_enabled"}}),
      result({{"success", true}, {"msg", "stt_enabled"}}),
      result({{"success", true}, {"published", true}, {"steps", {"navigated_to_version_page", "dialog_appeared"}}}),
      result({{"success", true}, {"approved", true}, {"clicked", true}}),
      {{"text", "### Result\n\"page_closed\"\n### Ran Playwright code"}},
  });
}

struct World {
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  FeishuPeer peer;
  testing_support::ScopedEnv env;
  std::filesystem::path log_dir = home.root() / "logs";
  std::optional<testing_support::PlaywrightPeer> browser;
  std::shared_ptr<database::Database> db;
  Status ready;

  World() {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin()).endpoint(core::kFeishuConsole, "http://feishu-console.localhost:9");
    std::filesystem::create_directories(log_dir);
    core::set_debug_log_dir(log_dir);
    browser.emplace(testing_support::PlaywrightPeer::Kind::stand_in, home.root() / "pw");
    ready = browser->started();
    if (!ready) return;
    auto opened = database::Database::open();
    if (!opened) {
      ready = fail(opened.error());
      return;
    }
    db = *opened;
    auto id = db->add_hosted_account({"飞书开放平台", "https://open.feishu.cn", "internal", "feishu"});
    if (!id) {
      ready = fail(id.error());
      return;
    }
    (void)db->update_hosted_account_credentials(
        *id, R"({"cookiesArray":[{"name":"session","value":"v","domain":"feishu-console.localhost"}]})", "authorized");
    (void)db->set_config("feishu_audit_page_url", "http://feishu-admin.localhost:9/admin/appCenter/audit");
  }
  ~World() {
    browser.reset();
    mcp::stop_all_mcp_servers();
    core::set_debug_log_dir({});
    services.stop();
  }
};

std::unique_ptr<World> g_world;
World& world() {
  if (!g_world) {
    testing_support::QuietStderr quiet;
    g_world = std::make_unique<World>();
  }
  return *g_world;
}

void BM_WholeRun(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) {
    state.SkipWithError(w.ready.error().c_str());
    return;
  }
  const json replies = {{"browser_run_code", run_code_replies()}, {"browser_navigate", json::array()}};
  // The run's lines, and the connection task's, would break the table.
  testing_support::QuietStderr quiet;
  for (auto _ : state) {
    w.browser->script(replies);
    // The endpoint refuses and the retry waits on a clock no one moves.
    w.peer.enqueue(FeishuPeer::Route::endpoint, FixtureReply::text("busy", 503));
    core::ManualClock pauses{core::ManualClock::Sleeps::pass};
    core::ManualClock retries;
    auto manager = std::make_shared<feishu::FeishuWSManager>(feishu::FeishuWSManager::Options{.clock = &retries});
    Result<feishu::FeishuConfig> answer = fail("not run");
    std::chrono::duration<double> took{};
    const auto start = std::chrono::steady_clock::now();
    answer = feishu::setup_feishu_app_via_browser(w.db, {.clock = &pauses, .manager = manager});
    took = std::chrono::steady_clock::now() - start;
    manager->shutdown();
    state.SetIterationTime(took.count());
    if (!answer || answer->app_secret != kSecret) {
      state.SkipWithError(answer ? "the run answered another secret" : answer.error().c_str());
      return;
    }
  }
  state.counters["tool_calls"] = kToolCalls;
  state.counters["fixed_waits_s"] = kFixedWaitSeconds;
  state.counters["target_ms"] = 1000;
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

// The run's tool calls alone: eight navigations and sixteen scripts, the
// stand-in answering each with its default text.
void BM_ToolCallsAlone(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) {
    state.SkipWithError(w.ready.error().c_str());
    return;
  }
  w.browser->script(json::object());
  testing_support::QuietStderr quiet;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(feishu::mcp_navigate("http://feishu-console.localhost:9/app"));
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(feishu::mcp_run_code({{"code", "async (page) => 1"}}));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["tool_calls"] = kToolCalls;
}
BENCHMARK(BM_ToolCallsAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::homes_in_memory();
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto run = reporter.micros.find("BM_WholeRun");
  const auto calls = reporter.micros.find("BM_ToolCallsAlone");
  if (run != reporter.micros.end() && calls != reporter.micros.end()) {
    std::printf("\n%-52s %12s %12s\n", "Feishu setup, stand-in server, manual clock (median)", "ms", "target ms");
    std::printf("%-52s %12.1f %12d\n", "whole run (fixed waits of the flow skipped)", run->second, 1000);
    std::printf("%-52s %12.1f %12s\n", "its 24 tool calls alone", calls->second, "");
    std::printf("%-52s %12.1f %12s\n", "the flow's own work (the run less the calls)", run->second - calls->second, "");
    std::printf("%-52s %12d %12s\n", "fixed waits the real clock would add, s", kFixedWaitSeconds, "");
  }
  bench_support::print_machine_load();
  {
    testing_support::QuietStderr quiet;
    g_world.reset();
  }
  benchmark::Shutdown();
  return 0;
}
