// The DingTalk one-click setup's own work: a whole run (log-in restore to
// the stored credentials, through finish_setup) with the recording
// "playwright" stand-in answering every browser call and the manual clock
// passing over the flow's fixed waits. The run's time, less its browser
// calls priced at the median of one bare stand-in call and less the stream
// manager's own fixed wait (the 500 ms stop its start begins with), is what
// the flow itself spends outside the browser (target: under 1 s).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "database/database.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk/stream.h"
#include "machine_load.h"
#include "mcp/mcp.h"
#include "median_reporter.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;

const std::string kKey = "dingbench0app0key1";
// DingTalkWSManager::start first stops, which waits this long.
constexpr double kManagerStopWaitMs = 500;
// 31 characters, the length that the scripted "found_secret_fiber" step below reports. The run
// passes only if this value comes back unchanged as client_secret.
const std::string kSecret = "BenchAppSecretValue0123456789ab";

// Wraps a value as the text of one browser answer. The inner dump makes JSON text; the outer one
// turns that text into a quoted, escaped string, so {"a":1} arrives as "{\"a\":1}" and a reader
// has to parse twice to reach the object.
json ok(const json& value) {
  return {{"text", "### Result\n" + json(value.dump()).dump() + "\n### Ran Playwright code\n```js\n```"}};
}

// What both benchmarks share. Members are destroyed in reverse order, so home, declared first,
// outlives the browser and the database that keep their files under it. A failed step in the
// constructor leaves its reason in error, which each benchmark checks before using the other
// members.
struct World {
  testing_support::TempHome home;
  std::optional<testing_support::PlaywrightPeer> browser;
  std::shared_ptr<database::Database> db;
  std::string error;

  World() {
    // Nothing outside: the console is never loaded, and the stream the run
    // starts finds no platform.
    ::setenv(core::endpoint_variable(core::kDingtalkConsole).c_str(), "http://127.0.0.1:9", 1);
    ::setenv(core::endpoint_variable(core::kDingtalkApi).c_str(), "http://127.0.0.1:9", 1);
    ::setenv(core::endpoint_variable(core::kDingtalkIpProbe).c_str(), "udp://127.0.0.1:9", 1);
    core::set_debug_log_dir(home.root());
    browser.emplace(testing_support::PlaywrightPeer::Kind::stand_in, home.root() / "pw");
    if (!browser->started()) {
      error = browser->started().error();
      return;
    }
    auto opened = database::Database::open();
    if (!opened) {
      error = opened.error();
      return;
    }
    db = *opened;
    auto id = db->add_hosted_account(
        {.name = "钉钉", .website_url = "http://127.0.0.1:9/", .account_type = "internal", .platform = "dingtalk"});
    const std::string cookies =
        R"({"cookiesArray":[{"name":"session","value":"bench","domain":"127.0.0.1","path":"/"}]})";
    // The update is tried only when the insert gave an id; a failure of either one ends up as the
    // same error text.
    if (!id || !db->update_hosted_account_credentials(*id, cookies, "authorized")) error = "no hosted account";
  }

  // The answers of the setup's own scripts; finish_setup's get the
  // stand-in's default text, which it passes over.
  void script_run() const {
    // The answers are listed in the order the flow asks for them: page address, log-in state,
    // organisation choice, permission, navigation, then the app's credentials. A change in the
    // order or number of the flow's scripts needs the same change here.
    browser->script({{"browser_run_code",
                      {ok("http://127.0.0.1:9/#/index"),
                       ok({{"url", "http://127.0.0.1:9/#/index"}, {"isLoginPage", false}, {"isLoggedIn", true}}),
                       ok({{"selected", true}, {"method", "already_there"}, {"steps", {"start_corp_redirect_v2"}}}),
                       ok({{"hasPermission", true}, {"currentOrg", "示例科技"}, {"steps", json::array()}}),
                       ok({{"navigated", true}, {"url", "http://127.0.0.1:9/fe/app?corpId=x"}}),
                       ok({{"success", true},
                           {"appKey", kKey},
                           {"appSecret", kSecret},
                           {"isExisting", true},
                           {"steps", {"app_exists", "found_secret_fiber: ...(len=31)"}},
                           {"bodyPreview", std::string(1000, 'x')}})}}});
    // Opening with trunc and closing at once empties the call record, so that calls() counts the
    // coming run alone.
    std::ofstream(home.root() / "pw" / "calls.jsonl", std::ios::trunc);
  }
  std::size_t calls() const { return browser->calls().size(); }
};

// Built on first use, which is after main has chosen where homes live, and then kept for every
// repetition of both benchmarks.
World& world() {
  static World w;
  return w;
}

void BM_OneStandInCall(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // Clears answers scripted earlier, so this measures a bare call.
  w.browser->script(json::object());
  for (auto _ : state) {
    auto answer = dingtalk::mcp_run_code_json({{"code", "async (page) => JSON.stringify({ ok: true })"}});
    benchmark::DoNotOptimize(answer);
  }
}

// Carries the last run's number of browser calls out to main, which prices them for the table.
std::size_t g_calls = 0;

void BM_WholeSetupRun(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const auto work = w.home.root() / "work";
  std::filesystem::create_directories(work);
  auto manager = std::make_shared<dingtalk::DingTalkWSManager>();
  for (auto _ : state) {
    state.PauseTiming();
    w.script_run();
    // A new clock for each run, made while timing is paused; the flow's sleeps on it pass without
    // real waiting.
    core::ManualClock clock(core::ManualClock::Sleeps::pass);
    state.ResumeTiming();
    auto answer = dingtalk::setup_dingtalk_app_via_browser(
        w.db, {.finish = {.clock = &clock, .manager = manager, .work_dir = work}});
    state.PauseTiming();
    if (!answer || answer->client_secret != kSecret) {
      state.SkipWithError(answer ? "the secret did not come through" : answer.error().c_str());
      return;
    }
    g_calls = w.calls();
    // The manager is shared by all iterations, so the stream this run started is shut down,
    // untimed, before the next run starts it again.
    manager->shutdown();
    state.ResumeTiming();
  }
  state.counters["browser_calls"] = static_cast<double>(g_calls);
  state.counters["target_ms"] = 1000;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first TempHome is made.
  bench_support::homes_in_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("one stand-in call", BM_OneStandInCall)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("whole setup run", BM_WholeSetupRun)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto call = reporter.micros.find("one stand-in call");
  const auto run = reporter.micros.find("whole setup run");
  // A benchmark filter can leave out either one, and the difference needs both. The names looked
  // up must match the registered ones exactly.
  if (call != reporter.micros.end() && run != reporter.micros.end()) {
    // Both figures are used as milliseconds, the unit they are registered with. For example, a 620
    // ms run with 10 calls at 2 ms each leaves 620 - 20 - 500 = 100 ms for the flow.
    const double browser = call->second * static_cast<double>(g_calls);
    std::printf("\n%-26s %9s %7s %11s %15s %11s %14s %10s\n", "DingTalk setup (median)", "run ms", "calls",
                "browser ms", "stream wait ms", "flow's ms", "process CPU ms", "target ms");
    std::printf("%-26s %9.1f %7zu %11.1f %15.0f %11.1f %14.1f %10d\n", "whole run, waits passed", run->second, g_calls,
                browser, kManagerStopWaitMs, run->second - browser - kManagerStopWaitMs,
                reporter.cpu_micros["whole setup run"], 1000);
  }
  bench_support::print_machine_load();
  world().browser.reset();
  mcp::stop_all_mcp_servers();
  benchmark::Shutdown();
  return 0;
}
