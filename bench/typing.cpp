// Typing 1,000 characters into an xev window on a private Xvfb:
//   Type/<text>      simulate_keyboard_type through the X11 backend
//   Xdotool/<text>   xdotool's `type` on the same kind of display, when
//                    Debian's xdotool is installed
// for three texts: ASCII on the keyboard's keys, 1,000 distinct CJK
// characters (each needs a spare key code), and 200 distinct CJK characters
// repeated with ASCII between them. A last table puts the characters per
// second of the two side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "core/process.h"
#include "local_automation/local_automation.h"
#include "platform/desktop.h"
#include "support/x_clients.h"
#include "support/xvfb.h"

namespace {

namespace desk = platform::desktop;
using namespace std::chrono_literals;

constexpr std::size_t kCharacters = 1000;
constexpr const char* kXdotool = "/usr/bin/xdotool";
const char* const kTextNames[] = {"ascii", "distinct_cjk", "repeated_cjk"};

void append_utf8(std::string& s, char32_t c) {
  s += char(0xe0 | (c >> 12));
  s += char(0x80 | ((c >> 6) & 0x3f));
  s += char(0x80 | (c & 0x3f));
}

std::string text_of(int kind) {
  std::string out;
  for (std::size_t i = 0; i < kCharacters; ++i) {
    switch (kind) {
      case 0: out += "abcdefghij klmnopqrstuvwxyz 0123456789"[i % 38]; break;
      case 1: append_utf8(out, 0x4e00 + char32_t(i)); break;
      default:
        if (i % 5 == 4) {
          out += "Go 42"[i / 5 % 5];
        } else {
          append_utf8(out, 0x4e00 + char32_t(i % 200));
        }
    }
  }
  return out;
}

// A display with an xev window under the pointer, so every key has a
// client that reads it as it comes.
struct Desk {
  testing_support::Xvfb x{"1280x720x24"};
  testing_support::XClient xev{x.display(), {"xev", "-geometry", "600x400+100+100"}, {"LC_ALL=C.UTF-8"}};
  Desk() {
    xev.line_with("Expose event");
    desk::set_backend(desk::x11_backend(x.display()));
    local_automation::set_click_wait(0ms);
    (void)local_automation::simulate_mouse_click(300, 300);
  }
  ~Desk() { desk::set_backend(nullptr); }
};

void BM_Type(benchmark::State& state) {
  const std::string text = text_of(int(state.range(0)));
  Desk d;
  for (auto _ : state) {
    auto r = local_automation::simulate_keyboard_type(text);
    if (!r.success) {
      state.SkipWithError(r.error.value_or("typing failed").c_str());
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCharacters));
}

void BM_Xdotool(benchmark::State& state) {
  const std::string text = text_of(int(state.range(0)));
  Desk d;
  auto env = core::process::current_environment();
  core::process::set_variable(env, "DISPLAY", d.x.display());
  core::process::RunOptions options;
  options.deadline = 300s;
  for (auto _ : state) {
    auto r = core::process::run({{kXdotool, "type", "--", text}, env, std::nullopt}, options);
    if (!r || r->timed_out || !r->status.success()) {
      state.SkipWithError(r ? "xdotool type failed" : r.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCharacters));
}

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %18s %18s\n", "text", "typed chars/s", "xdotool chars/s");
    for (int kind = 0; kind < 3; ++kind) {
      const std::string arg = "/text:" + std::to_string(kind);
      std::printf("%-16s %18s %18s\n", kTextNames[kind], shown("BM_Type" + arg).c_str(),
                  shown("BM_Xdotool" + arg).c_str());
    }
  }

 private:
  std::string shown(const std::string& name) const {
    for (const auto& [key, rate] : rates_) {
      if (key.starts_with(name)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", rate);
        return buf;
      }
    }
    return "-";
  }
  std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(BM_Type)->ArgName("text")->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (std::filesystem::exists(kXdotool)) {
    benchmark::RegisterBenchmark("BM_Xdotool", BM_Xdotool)
        ->ArgName("text")
        ->DenseRange(0, 2)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
