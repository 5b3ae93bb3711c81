// The WeChat web session against Debian's chromium and the fixture WeChat
// page: a start (launch, page load, the fixed 2 s wait, the QR read; target
// under 5 s), one liveness probe and one log-in check; on a page of 1,000
// items of which the last 20 carry a blob image, the message script alone
// (target under 200 ms), one image fetched in the page, and a whole poll of
// the 20 image items with their fetches and stores; a send with its 750 ms
// of fixed waits. Each is repeated 5 times; the tables give the median and
// the spread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"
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
std::unique_ptr<wechat::WechatManager> logged_in(
    benchmark::State& state, const nlohmann::json& shown = {{"view", "chat"}, {"nickname", "小明"}}) {
  page().show(shown);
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

// Media and debug lines of the message benchmarks stay in a home of their own.
testing_support::TempHome& home() {
  static testing_support::TempHome h;
  static const bool logs = [] {
    core::set_debug_log_dir(h.root());
    return true;
  }();
  (void)logs;
  return h;
}

constexpr int kItems = 1000;
constexpr int kImageItems = 20;

nlohmann::json big_page() {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < kItems; ++i) {
    nlohmann::json item = {{"text", "第 " + std::to_string(i) + " 条消息，带一点长度的正文"}, {"mine", i % 3 == 0}};
    if (i >= kItems - kImageItems) item["images"] = {{{"kind", "blob"}}};
    items.push_back(std::move(item));
  }
  return {{"view", "chat"}, {"nickname", "小明"}, {"messages", std::move(items)}};
}

// A logged-in session on the big page, its images loaded.
std::unique_ptr<wechat::WechatManager> on_big_page(benchmark::State& state) {
  home();
  auto m = logged_in(state, big_page());
  if (!m) return nullptr;
  if (!m->check_wechat_login_for_account(wechat::kDefaultAccount)) {
    state.SkipWithError("not logged in");
    return nullptr;
  }
  // The page draws its items after it loads; wait until they are all there.
  for (int tries = 0; tries < 200; ++tries) {
    auto n = m->locked([](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<core::Json> {
      return r.sessions.at(wechat::kDefaultAccount).tab->evaluate(
          "document.querySelectorAll('.msg-list__item img').length === " + std::to_string(kImageItems) +
          " && [...document.querySelectorAll('img')].every((i) => i.complete)");
    });
    if (n && *n == core::Json(true)) return m;
    std::this_thread::sleep_for(50ms);
  }
  auto seen = m->locked([](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<core::Json> {
    return r.sessions.at(wechat::kDefaultAccount).tab->evaluate(
        "document.querySelectorAll('.msg-list__item').length + ' items, ' + document.querySelectorAll('img').length + ' images'");
  });
  static std::string why;
  why = "the page never drew its items: " + (seen ? seen->dump() : seen.error());
  state.SkipWithError(why.c_str());
  return nullptr;
}

void BM_MessageScript(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  auto m = on_big_page(state);
  if (!m) return;
  for (auto _ : state) {
    auto v = m->locked([](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<core::Json> {
      return r.sessions.at(wechat::kDefaultAccount).tab->evaluate(wechat::kMessageScript);
    });
    auto read = v ? wechat::read_message_answer(*v) : std::nullopt;
    if (!read || read->max_idx != kItems - 1) {
      state.SkipWithError(v ? "the answer did not read" : v.error().c_str());
      return;
    }
  }
  state.counters["items"] = kItems;
  state.counters["target_ms"] = 200;
}
BENCHMARK(BM_MessageScript)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ImageFetch(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  auto m = on_big_page(state);
  if (!m) return;
  auto src = m->locked([](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<core::Json> {
    return r.sessions.at(wechat::kDefaultAccount).tab->evaluate("document.querySelector('.msg-list__item img').src");
  });
  if (!src || !src->is_string()) {
    state.SkipWithError("no image on the page");
    return;
  }
  const std::string script = wechat::fetch_image_script(src->get<std::string>());
  for (auto _ : state) {
    auto v = m->locked([&](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<core::Json> {
      return r.sessions.at(wechat::kDefaultAccount).tab->evaluate(script, true);
    });
    if (!v || !v->is_string()) {
      state.SkipWithError("the fetch failed");
      return;
    }
  }
}
BENCHMARK(BM_ImageFetch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The 20 image items new, everything before them skipped with its line.
void BM_PollWithImages(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  auto m = on_big_page(state);
  if (!m) return;
  for (auto _ : state) {
    auto got = m->locked([](wechat::WechatManager::Registry& r, core::Sleeper&) -> Result<std::size_t> {
      auto& session = r.sessions.at(wechat::kDefaultAccount);
      session.last_msg_count = kItems - kImageItems;
      auto ms = session.get_new_messages();
      if (!ms) return fail(ms.error());
      std::size_t images = 0;
      for (const auto& msg : *ms) images += msg.images ? msg.images->size() : 0;
      return images;
    });
    if (!got || *got != kImageItems) {
      state.SkipWithError(got ? "images were lost" : got.error().c_str());
      return;
    }
  }
  state.counters["images"] = kImageItems;
}
BENCHMARK(BM_PollWithImages)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_Send(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  home();
  auto m = logged_in(state, {{"view", "chat"}, {"nickname", "小明"}, {"messages", nlohmann::json::array()}});
  if (!m || !m->check_wechat_login_for_account(wechat::kDefaultAccount)) {
    if (m) state.SkipWithError("not logged in");
    return;
  }
  for (auto _ : state) {
    if (auto ok = m->send_wechat_message_to_account(wechat::kDefaultAccount, "【Bot】回复「你好」：\n你好！"); !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
  state.counters["fixed_waits_ms"] = 750;
}
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
