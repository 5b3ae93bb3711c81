// Each page script of the Feishu setup, run by the pinned "playwright"
// server's browser against the fixture console and review page: the median
// of 3 runs beside the sum of the fixed waits the script takes on that
// path, so a script that waits longer than it should shows up as a large
// remainder. Each run starts from the same page state; opening the page is
// not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/endpoints.h"
#include "feishu/setup_scripts.h"
#include "machine_load.h"
#include "mcp/browser.h"
#include "mcp/mcp.h"
#include "median_reporter.h"
#include "support/feishu_console.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"

namespace {

using testing_support::ConsoleApp;
using testing_support::FeishuConsoleState;

const ConsoleApp kApp{"cli_bench1", "SorvaneBot", "BenchAppSecretValue0000001"};

// Member order matters. The constructor body reads console.origin() and home.root(), so both must
// be built by then, and peer, declared last, is destroyed before the pages and the directory it
// was started with.
struct World {
  testing_support::TempHome home;
  testing_support::FeishuConsole console;
  testing_support::FeishuAuditPage audit{{{"Expense Helper", "另一家公司"}, {"SorvaneBot", "本组织"}}};
  std::optional<testing_support::PlaywrightPeer> peer;
  World() {
    ::setenv(core::endpoint_variable(core::kFeishuConsole).c_str(), console.origin().c_str(), 1);
    peer.emplace(testing_support::PlaywrightPeer::Kind::real, home.root() / "pw");
  }
};

// Built on the first call, which comes from run_script once the benchmarks run, and then shared by
// every script. One browser server therefore serves the whole table, and its start is never inside
// a timed section.
World& world() {
  static World w;
  return w;
}

// One row of the table. The two functions are called anew for each run: state gives the console a
// fresh copy, and code builds the script text only after World has set the console's endpoint
// variable, although scripts() itself runs earlier.
struct Script {
  // Also the key under which main looks up the median, so it has to be unique.
  const char* name;
  int fixed_waits_ms;  // on the path this state takes
  std::function<FeishuConsoleState()> state;
  // A path on the console, except for the word "audit", which run_script turns into the review
  // page's URL.
  std::string page;  // opened before the run; empty: none
  std::function<std::string()> code;
};

// app_page("info") gives "/app/cli_bench1/info".
std::string app_page(const std::string& rest) { return "/app/" + kApp.id + "/" + rest; }
std::string fixed(std::string_view name) { return std::string(feishu::setup_script(name)); }

// The cookie injection row dereferences its script result without a check, so this text must stay
// one that cookie_injection_script accepts.
const std::string kCredentials =
    R"({"cookiesArray":[{"name":"session","value":"bench","domain":"feishu-console.localhost","path":"/"}]})";

std::vector<Script> scripts() {
  // The usual start is one existing app with no versions. Creating an app starts from an empty
  // console instead, and the withdrawal needs a version that is already under review.
  auto plain = [] { return FeishuConsoleState{.apps = {kApp}}; };
  return {
      {"1 cookie injection", 0, plain, "/app", [] { return *feishu::cookie_injection_script(kCredentials); }},
      {"2 login check", 0, plain, "/app", [] { return fixed(feishu::kLoginCheckScript); }},
      {"3 create the app", 8000, [] { return FeishuConsoleState{}; }, "/app",
       [] { return fixed(feishu::kCreateAppScript); }},
      {"4 credentials", 3000, plain, app_page("info"), [] { return fixed(feishu::kCredentialsScript); }},
      {"5 add the bot", 5000, plain, app_page("capability"), [] { return fixed(feishu::kAddBotScript); }},
      {"6 withdraw a review", 7000, [] { return FeishuConsoleState{.apps = {kApp}, .versions = {{"1.0.0", "审核中"}}}; },
       app_page("apprelease/version"), [] { return fixed(feishu::kRevokeVersionScript); }},
      {"7 CSRF token", 3000, plain, app_page("auth"), [] { return fixed(feishu::kCsrfTokenScript); }},
      {"8 permission grant API", 0, plain, app_page("auth"),
       [] { return feishu::permission_grant_script("fixture-csrf-token", kApp.id); }},
      {"9 event mode API", 0, plain, app_page("auth"),
       [] { return feishu::event_mode_script("fixture-csrf-token", kApp.id); }},
      {"10 event subscription API", 0, plain, app_page("auth"),
       [] { return feishu::event_subscription_script("fixture-csrf-token", kApp.id); }},
      {"11 event configuration", 24500, plain, app_page("event"), [] { return fixed(feishu::kEventConfigScript); }},
      {"12 direct-message permission", 10000, plain, app_page("auth"),
       [] { return fixed(feishu::kP2pPermissionScript); }},
      {"13 speech permission", 9000, plain, app_page("auth"), [] { return fixed(feishu::kSttPermissionScript); }},
      {"14 version release", 21600, plain, "", [] { return feishu::version_release_script(kApp.id); }},
      {"15 admin review", 17000, plain, "audit", [] { return fixed(feishu::kAdminReviewScript); }},
      {"16 close the page", 0, plain, "/app", [] { return fixed(feishu::kClosePageScript); }},
  };
}

void run_script(benchmark::State& state, const Script& script) {
  auto& w = world();
  if (!w.peer->started()) {
    state.SkipWithError(w.peer->started().error().c_str());
    return;
  }
  for (auto _ : state) {
    // The page state is set before navigation, so the page opened below loads from it and not from
    // what the previous run left.
    w.console.set(script.state());
    w.audit.set_rows({{"Expense Helper", "另一家公司"}, {"SorvaneBot", "本组织"}});
    if (!script.page.empty()) {
      auto job = mcp::browser::navigate(script.page == "audit" ? w.audit.url() : w.console.url(script.page));
      // Two results are nested here: the outer one fails when the join does, the inner one when
      // the navigation itself does. Both have to be checked.
      auto opened = mcp::browser::join_checked(job);
      if (!opened || !*opened) {
        state.SkipWithError("the page did not open");
        return;
      }
    }
    const std::string code = script.code();
    // The clock covers starting the job and waiting for its answer. Page state, navigation and
    // building the script text are already done.
    const auto start = std::chrono::steady_clock::now();
    auto job = mcp::browser::run_code(code);
    auto answer = mcp::browser::join_checked(job);
    // Counts only because main registers the benchmark with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!answer || !*answer) {
      state.SkipWithError(answer ? answer->error().c_str() : answer.error().c_str());
      return;
    }
  }
  state.counters["fixed_waits_ms"] = script.fixed_waits_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The registered lambdas hold references into this vector, so it must stay alive and unchanged
  // until RunSpecifiedBenchmarks returns.
  const auto all = scripts();
  for (const auto& s : all) {
    // One iteration repeated three times gives three separate samples, from which the median is
    // taken.
    benchmark::RegisterBenchmark(s.name, [&s](benchmark::State& state) { run_script(state, s); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
  }
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-32s %12s %14s %12s\n", "Feishu setup script (median)", "run ms", "fixed waits ms", "rest ms");
  for (const auto& s : all) {
    auto it = reporter.micros.find(s.name);
    // A script excluded by a filter flag has no median and gets no row.
    if (it == reporter.micros.end()) continue;
    // Medians arrive in the registered unit, milliseconds, so the waits subtract directly: 8,450
    // for creating the app would leave 450.
    std::printf("%-32s %12.0f %14d %12.0f\n", s.name, it->second, s.fixed_waits_ms, it->second - s.fixed_waits_ms);
  }
  bench_support::print_machine_load();
  // World is a static that outlives main, so the peer is ended by hand here, before the servers
  // are stopped.
  world().peer.reset();
  mcp::stop_all_mcp_servers();
  benchmark::Shutdown();
  return 0;
}
