// The vision decision's text work and picture work: the decision-object
// search over 100 KB of reasoning text and over a megabyte of brace
// patterns, and a 2880 × 1800 capture prepared into the 1440 × 900 JPEG the
// model gets.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base64.h"
#include "core/rgba_image.h"
#include "media/image.h"
#include "support/target_reporter.h"
#include "vision_automation/vision_automation.h"

namespace {

namespace va = vision_automation;

constexpr std::size_t kReasoningBytes = 100 * 1024;
constexpr std::size_t kPatternBytes = 1024 * 1024;

// What a reasoning model thinks aloud: prose, quoted UI texts, code-like
// fragments with braces, earlier drafts of the decision, and the decision
// at the end.
std::string reasoning_text() {
  // The samples mix braces inside quoted text, a complete earlier decision, and code whose string
  // holds a closing brace, so counting braces alone would not find the right object.
  const std::string paragraphs[] = {
      "用户想要在设置里打开深色模式。我先看截图：左上角有一个菜单栏，右边是搜索框，中间是主窗口。",
      "按钮上写着 \"保存 {设置}\"，它不在我需要的位置。也许应该先点击左侧的 \"外观\" 标签。",
      "草稿: {\"action_type\":\"click\",\"x\":120,\"y\":48,\"reasoning\":\"点击外观\"} 但这好像不对。",
      "代码片段 function f() { return {a: 1, b: \"}\"}; } 和截图无关，忽略。",
      "The window is 1440x900 points; the sidebar spans x 0..220 and the toggle sits near (980, 312).",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < kReasoningBytes; ++i) text += paragraphs[i % std::size(paragraphs)] + "\n";
  // Appended after the loop, so the text ends with this decision and runs slightly past
  // kReasoningBytes. Its coordinates differ from the draft's 120 and 48, which tells the two
  // apart.
  text += R"({"action_type":"click","x":980,"y":312,"reasoning":"打开深色模式开关"})";
  return text;
}

// The unit must not be empty, or the loop would never end. Reserving one extra unit leaves room
// for the last append to overshoot without a reallocation.
std::string repeated(std::string_view unit) {
  std::string text;
  text.reserve(kPatternBytes + unit.size());
  while (text.size() < kPatternBytes) text += unit;
  return text;
}

// A search without a result counts as 0 bytes, so found_bytes shows whether an object came back.
// It holds the value of the last iteration, which is enough because the text is the same each
// time.
void run_extract(benchmark::State& state, const std::string& text) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = va::extract_last_json(text);
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["input_KB"] = static_cast<double>(text.size()) / 1024;
  state.counters["found_bytes"] = static_cast<double>(found);
}

void BM_ExtractReasoning100K(benchmark::State& state) { run_extract(state, reasoning_text()); }
BENCHMARK(BM_ExtractReasoning100K)->Unit(benchmark::kMillisecond);

// Nothing here ever closes, so every position looks like the start of an object and none
// completes. A search that rescanned to the end from each brace would take quadratic time.
void BM_ExtractOpenBraces1M(benchmark::State& state) { run_extract(state, repeated("{")); }
BENCHMARK(BM_ExtractOpenBraces1M)->Unit(benchmark::kMillisecond);

// Each unit also flips between inside and outside a string, so about half of the braces count as
// string content when read from the start.
void BM_ExtractBraceQuotes1M(benchmark::State& state) { run_extract(state, repeated("{\"")); }
BENCHMARK(BM_ExtractBraceQuotes1M)->Unit(benchmark::kMillisecond);

// A 2880 × 1800 gradient, so the JPEG has something to encode.
const std::string& retina_png() {
  // Built on the first call and kept for the rest of the run, so the picture benchmarks share one
  // PNG. They call this before their loops, which keeps drawing and encoding out of the timings.
  static const std::string png = [] {
    core::RgbaImage img{2880, 1800, std::vector<uint8_t>(std::size_t(2880) * 1800 * 4)};
    for (std::size_t y = 0; y < img.height; ++y) {
      for (std::size_t x = 0; x < img.width; ++x) {
        uint8_t* p = img.pixels.data() + (y * img.width + x) * 4;
        // The casts keep the low 8 bits, so the colours repeat every 256 pixels: x = 300, y = 200
        // gives 44, 200, 244. Alpha is fully opaque.
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y), p[3] = 255;
      }
    }
    return *media::image::encode_png(img);
  }();
  return png;
}

// Its three steps on their own (no targets: the whole is what counts).
void BM_DecodeRetinaPng(benchmark::State& state) {
  const std::string& png = retina_png();
  for (auto _ : state) benchmark::DoNotOptimize(media::image::decode(png));
}
BENCHMARK(BM_DecodeRetinaPng)->Unit(benchmark::kMillisecond);

void BM_ResizeToPoints(benchmark::State& state) {
  // Decoded once outside the loop, so only the scaling to half the width and height is timed.
  const auto image = *media::image::decode(retina_png());
  for (auto _ : state) benchmark::DoNotOptimize(media::image::resize_triangle(image, 1440, 900));
}
BENCHMARK(BM_ResizeToPoints)->Unit(benchmark::kMillisecond);

void BM_EncodeJpeg(benchmark::State& state) {
  // Encodes the 1440 × 900 picture rather than the full capture, the same size that
  // BM_PrepareRetinaCapture asks for.
  const auto image = media::image::resize_triangle(*media::image::decode(retina_png()), 1440, 900);
  for (auto _ : state) benchmark::DoNotOptimize(media::image::encode_jpeg(image, 75));
}
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond);

void BM_PrepareRetinaCapture(benchmark::State& state) {
  // prepare_picture is given base64 text, so the encoding is done before timing starts.
  const std::string png = core::base64_encode(retina_png());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto prepared = va::prepare_picture(png, std::pair<uint32_t, uint32_t>{1440, 900});
    if (!prepared) return state.SkipWithError(prepared.error().c_str());
    bytes = prepared->jpeg_bytes;
  }
  // Four base64 characters carry three bytes, so this turns the text length back into the PNG's
  // size, give or take the padding.
  state.counters["png_KB"] = static_cast<double>(png.size()) * 3 / 4 / 1024;
  state.counters["jpeg_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_PrepareRetinaCapture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The keys repeat the benchmark function names as plain strings, so renaming a benchmark means
  // changing its entry here too.
  testing_support::TargetReporter reporter({{"BM_ExtractReasoning100K", 1},
                                            {"BM_ExtractOpenBraces1M", 100},
                                            {"BM_ExtractBraceQuotes1M", 100},
                                            {"BM_PrepareRetinaCapture", 250}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
