// The per-request texts of the agent and its shell tool: the system prompt
// at Full with a large installation, the tool catalogue with many MCP tools,
// and the shell tool's end-to-end time and peak memory.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "ai/client.h"
#include "ai/shell_tool.h"
#include "database/database.h"
#include "machine_load.h"
#include "support/quiet_stderr.h"
#include "support/target_reporter.h"
#include "support/temp_home.h"

namespace {

testing_support::TempHome& home() {
  static testing_support::TempHome h;
  return h;
}

core::Json schema_of(std::size_t bytes, int i) {
  core::Json props = core::Json::object();
  for (int p = 0; props.dump().size() < bytes; ++p) {
    props["param_" + std::to_string(p)] = {{"type", "string"}, {"description", "参数说明 " + std::to_string(i)}};
  }
  return {{"type", "object"}, {"properties", props}, {"required", core::Json::array()}};
}

// As the client factory makes them.
std::vector<ai::McpToolInfo> mcp_tools(int count, std::size_t schema_bytes) {
  std::vector<ai::McpToolInfo> tools;
  for (int i = 0; i < count; ++i) {
    tools.push_back(ai::mcp_tool_info("server" + std::to_string(i % 5), "tool_" + std::to_string(i),
                                      "工具说明 " + std::to_string(i), schema_of(schema_bytes, i)));
  }
  return tools;
}

ai::AiClient full_client() {
  home();
  static std::shared_ptr<database::Database> db = [] {
    auto d = *database::Database::open();
    for (int i = 0; i < 20; ++i) {
      auto id = *d->add_hosted_account({"账号" + std::to_string(i), "https://site" + std::to_string(i) + ".example",
                                        std::nullopt, std::nullopt});
      (void)d->update_hosted_account_status(id, "authorized");
    }
    (void)d->set_config("owner_email", "me@example.com");
    return d;
  }();
  ai::AiClient c{ai::AiConfig{}};
  c.db = db;
  c.search_api_key = "k";
  for (int i = 0; i < 41; ++i) {
    std::optional<int64_t> linked;
    if (i % 8 == 0) linked = 1 + i % 20;  // a few skills with a linked account: one read each
    c.skills.push_back({"skill-" + std::to_string(i), "技能说明", "分类", std::string(3 << 10, 'i'), linked});
  }
  c.mcp_tools = mcp_tools(200, 200);
  return c;
}

void BM_BuildSystemPromptFull(benchmark::State& state) {
  ai::AiClient c = full_client();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string prompt = c.build_system_prompt();
    size = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.SetLabel("41 skills x 3 KB, 200 MCP tools, 20 accounts: " + std::to_string(size / 1024) + " KB");
}
BENCHMARK(BM_BuildSystemPromptFull)->Unit(benchmark::kMicrosecond);

// What each request pays for its "tools": the catalogue and its text.
void BM_GetToolDefinitions(benchmark::State& state) {
  home();
  ai::AiClient c{ai::AiConfig{}};
  c.mcp_tools = mcp_tools(static_cast<int>(state.range(0)), 2 << 10);
  testing_support::QuietStderr quiet;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text;
    c.get_tool_definitions().append_json(text);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MCP tools, 2 KB schemas: " + std::to_string(size / 1024) + " KB");
}
BENCHMARK(BM_GetToolDefinitions)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_ShellTrue(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  for (auto _ : state) benchmark::DoNotOptimize(ai::execute_shell_command("true"));
}
BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMillisecond);

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return -1;
}

// Peak resident memory while a command prints 100 MB: the high-water mark
// is reset first, so the counter is what this run added.
void BM_ShellPeakMemory100MB(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  long added = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    benchmark::DoNotOptimize(ai::execute_shell_command("head -c 100000000 /dev/zero"));
    added = std::max(added, status_kb("VmHWM:") - before);
  }
  state.counters["peak_added_KB"] = static_cast<double>(added);
}
BENCHMARK(BM_ShellPeakMemory100MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  testing_support::TargetReporter reporter({{"BM_GetToolDefinitions/200", 0.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench_support::print_machine_load();
  benchmark::Shutdown();
  return 0;
}
