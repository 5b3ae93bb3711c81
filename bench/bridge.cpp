// The page bridge itself, in the real window under a private Xvfb: a page
// of its own times, from inside the page (means of batches of 50 calls), an invoke answered at once on the
// main thread, one answered later from the blocking pool (as a blocking or
// asynchronous command is), and an event (an invoke whose handler emits it,
// timed until the listener runs). The table gives the medians and what the
// deferred answer and the event add to the bare round trip, with the
// machine's load.
//
//   bench_bridge [--calls=N]   N timed calls of each kind (default 2000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "machine_load.h"
#include "platform/shell.h"
#include "support/xvfb.h"

namespace {

// The page: warms up, then times each kind in turn and reports the times
// in microseconds. The page's clock counts whole milliseconds, so calls are
// timed in batches of 50 and each batch gives its mean.
std::string page(int calls) {
  return R"(<!doctype html><meta charset="utf-8"><title>bridge</title><script>
const calls = )" + std::to_string(calls) + R"(;
const batch = 50;
async function timed(one) {
  for (let k = 0; k < 200; k++) await one();
  const out = [];
  for (let k = 0; k < calls; k += batch) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await one();
    out.push((performance.now() - t0) * 1000 / batch);
  }
  return out;
}
const invoke = (name) => window.sorvane.invoke(name);
const event = () => new Promise((resolve) => {
  const off = window.sorvane.listen("bench:pong", () => { off(); resolve(); });
  invoke("event");
});
window.addEventListener("load", async () => {
  const result = {};
  // Alternating rounds, so that a change of the machine's load meets all kinds.
  for (let round = 0; round < 4; round++) {
    for (const [name, one] of [["sync", () => invoke("sync")], ["pool", () => invoke("pool")], ["event", event]]) {
      result[name] = (result[name] || []).concat(await timed(one));
    }
  }
  window.sorvane.invoke("report", result);
});
</script>)";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Per round (there are four); the benchmark library's flags, which the
// bench script passes to every program, are dropped.
int take_flags(int& argc, char** argv) {
  int calls = 2000;
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--calls=", 8) == 0) {
      calls = std::max(4, std::atoi(argv[k] + 8));
    } else if (std::strncmp(argv[k], "--benchmark", 11) != 0) {
      argv[kept++] = argv[k];
    }
  }
  argc = kept;
  return calls / 4;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = take_flags(argc, argv);
  testing_support::Xvfb x("1024x768x24");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  auto created = platform::Shell::create(argc, argv);
  if (!created) {
    std::fprintf(stderr, "bench_bridge: %s\n", created.error().c_str());
    return 1;
  }
  // The shell lives until the process ends, as in the program.
  platform::Shell* shell = created->release();
  int status = 1;
  shell->set_invoke_handler([shell, &status](const std::string& name, std::string args, platform::Reply reply) {
    if (name == "sync") return reply(std::string("null"));
    if (name == "pool") return core::spawn_blocking([reply] { reply(std::string("null")); });
    if (name == "event") {
      shell->emit("bench:pong", "{}");
      return reply(std::string("null"));
    }
    if (name != "report") return reply(fail("unknown"));
    reply(std::string("null"));
    const auto times = nlohmann::json::parse(args, nullptr, false);
    auto kind = [&](const char* k) {
      return times.is_object() && times.contains(k) ? times[k].get<std::vector<double>>() : std::vector<double>{};
    };
    const auto sync = kind("sync"), pool = kind("pool"), event = kind("event");
    const double s = median(sync), p = median(pool), e = median(event);
    std::printf("%-44s %8s %12s %12s\n", "page bridge, timed in the page", "batches", "median us", "p99 us");
    std::printf("%-44s %8zu %12.1f %12.1f\n", "answered at once (synchronous)", sync.size(), s, p99(sync));
    std::printf("%-44s %8zu %12.1f %12.1f\n", "answered later from the blocking pool", pool.size(), p, p99(pool));
    std::printf("%-44s %8zu %12.1f %12.1f\n", "an event, invoke until the listener runs", event.size(), e, p99(event));
    std::printf("%-44s %8s %12.1f %12s\n", "deferred answer over the synchronous one", "", p - s, "goal 100");
    std::printf("%-44s %8s %12.1f %12s\n", "event over the synchronous answer", "", e - s, "");
    bench_support::print_machine_load();
    status = 0;
    shell->exit(0);
  });
  platform::AppContext context;
  context.product_name = "bench";
  context.window.page = "index.html";
  context.assets["/index.html"] = platform::Asset{"text/html", page(calls)};
  shell->run(std::move(context));
  return status;
}
