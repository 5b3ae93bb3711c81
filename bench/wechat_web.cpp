// The WeChat web session against Debian's chromium and the fixture WeChat
// page: a start (launch, page load, the fixed 2 s wait, the QR read; target
// under 5 s), one liveness probe and one log-in check. Each is repeated 5
// times; the tables give the median and the spread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/endpoints.h"
#include "support/quiet_stderr.h"
#include "support/web_fixture.h"
#include "support/wechat_page.h"
#include "wechat/wechat.h"

namespace {

using namespace std::chrono_literals;

// One page server for the whole run, pointed at by WECHAT_WEB.
testing_support::WechatPage& page() {
  static testing_support::WebFixture site;
  static testing_support::WechatPage page(site);
  static const bool pointed = ::setenv(core::endpoint_variable(core::kWechatWeb).c_str(), page.origin().c_str(), 1) == 0;
  (void)pointed;
  return page;
}

std::unique_ptr<wechat::WechatManager> manager() {
  wechat::WechatOptions options;
  options.request_timeout = 30s;
  return std::make_unique<wechat::WechatManager>(options);
}

void BM_Start(benchmark::State& state) {
  page().show({{"view", "login"}, {"qr", "canvas"}});
  testing_support::QuietStderr quiet;
  auto m = manager();
  for (auto _ : state) {
    auto s = m->start_wechat_login_for_account(std::string(wechat::kDefaultAccount));
    if (!s || !s->qr_code) {
      state.SkipWithError(s ? "no QR code" : s.error().c_str());
      return;
    }
  }
  state.counters["target_ms"] = 5000;
}
BENCHMARK(BM_Start)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime();

// A started session on the chat page, for the probe and the check.
std::unique_ptr<wechat::WechatManager> logged_in(benchmark::State& state) {
  page().show({{"view", "chat"}, {"nickname", "小明"}});
  auto m = manager();
  auto s = m->start_wechat_login_for_account(std::string(wechat::kDefaultAccount));
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return nullptr;
  }
  return m;
}

void BM_Probe(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  auto m = logged_in(state);
  if (!m) return;
  for (auto _ : state) {
    auto s = m->get_wechat_status_for_account(wechat::kDefaultAccount);
    if (!s || !s->running) {
      state.SkipWithError("the browser stopped answering");
      return;
    }
  }
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_LogInCheck(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  auto m = logged_in(state);
  if (!m) return;
  for (auto _ : state) {
    auto s = m->check_wechat_login_for_account(wechat::kDefaultAccount);
    if (!s || !s->logged_in) {
      state.SkipWithError(s ? "not logged in" : s.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_LogInCheck)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
