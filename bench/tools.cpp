// Tool-call handling: the dispatcher reading answers of several sizes, with
// and without a call (the tools answer at once), the calculator, and the
// final-reply clean-up of a large answer full of thinking blocks.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/dispatcher.h"
#include "ai/tool_executors.h"
#include "skills/calculator.h"
#include "support/quiet_stderr.h"

namespace {

// Both executors return a fixed "ok" without starting a process or a connection, so a dispatched
// call adds next to nothing to the measured time.
std::shared_ptr<const ai::ToolDispatcher> instant_dispatcher() {
  auto x = std::make_shared<ai::ToolExecutors>();
  x->shell = [](const std::string&) { return std::string("ok"); };
  x->call_mcp_tool = [](const std::string&, const std::string&, const core::Json&) -> Result<std::string> {
    return std::string("ok");
  };
  return ai::make_tool_dispatcher(x);
}

// The filler is cut to half of size so that the optional bash block lands in the middle, with text
// on both sides. Lengths are in bytes and whole lines are appended, so the result can run up to 41
// bytes over: 1024 without a call gives 512 + 13 * 42 = 1058.
std::string answer_of(std::size_t size, bool with_call) {
  std::string text;
  while (text.size() < size) text += "这是一段普通的回答文字，没有任何工具调用。 plain words follow here.\n";
  text.resize(size / 2);
  if (with_call) text += "```bash\necho hi\n```\n";
  while (text.size() < size) text += "more text after the middle of the answer.\n";
  return text;
}

void BM_DispatchAnswer(benchmark::State& state) {
  ai::AiClient client{ai::AiConfig{}};
  auto dispatcher = instant_dispatcher();
  std::string answer = answer_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  testing_support::QuietStderr quiet;
  for (auto _ : state) benchmark::DoNotOptimize(dispatcher->dispatch(client, answer, std::nullopt));
  // Uses the real length of the answer, since answer_of can exceed the requested size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.SetLabel(state.range(1) ? "with call" : "no call");
}
BENCHMARK(BM_DispatchAnswer)->ArgsProduct({{1 << 10, 20 << 10, 200 << 10}, {0, 1}});

// Grows a valid expression in 6-character steps without passing the limit: for 100 it is 10 + 15 *
// 6 = 100 characters exactly. Other limits may leave it up to 5 short, so the label shows the true
// length.
void BM_Calculator(benchmark::State& state) {
  std::string expression = "(12.5+7)*3";
  while (expression.size() + 6 <= static_cast<std::size_t>(state.range(0))) expression += "-4/2*1";
  skills::CalculatorSkill calc;
  nlohmann::json args{{"expression", expression}};
  for (auto _ : state) benchmark::DoNotOptimize(calc.execute(args));
  state.SetLabel(std::to_string(expression.size()) + " characters");
}
BENCHMARK(BM_Calculator)->Arg(100)->Arg(skills::CalculatorSkill::kMaxExpressionLength);

void BM_CleanResponse(benchmark::State& state) {
  ai::AiClient client{ai::AiConfig{}};
  std::string answer;
  std::string block = "<thinking>" + std::string(500, 't') + "</thinking>";
  std::string words(1 << 20, 'w');
  for (int i = 0; i < 1000; ++i) {
    answer += block;
    // Shares what the blocks leave of 1 MiB among the 1000 gaps: a block is 521 bytes, so each gap
    // gets 527 and the answer totals 1,048,000. The subtraction is unsigned, so a block must stay
    // under 1049 bytes or it wraps.
    answer += std::string_view(words).substr(0, ((1 << 20) - 1000 * block.size()) / 1000);
  }
  for (auto _ : state) benchmark::DoNotOptimize(client.clean_response(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CleanResponse);

}  // namespace

BENCHMARK_MAIN();
