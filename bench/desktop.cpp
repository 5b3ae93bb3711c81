// The desktop layer's picture work:
//   Convert/<format>    one 5120 x 2880 bitmap to RGBA (BGRA, 10-10-10-2,
//                       half-float RGBA, YCbCr bi-planar)
//   PngBase64           a 2880 x 1800 screen-like capture to PNG and base64
//   FullScreen          capture_full_screen of a 1920 x 1080 Xvfb screen with
//                       an xclock on it (connection, GetImage, PNG, base64)
// and a last table against the targets (ms per call).
#include <benchmark/benchmark.h>

#include "core/base64.h"
#include "local_automation/local_automation.h"
#include "machine_load.h"
#include "media/image.h"
#include "platform/desktop.h"
#include "support/fake_desktop.h"
#include "support/target_reporter.h"
#include "support/x_clients.h"
#include "support/xvfb.h"

namespace {

namespace desk = platform::desktop;

const uint8_t kColour[4] = {0x33, 0x66, 0x99, 255};

desk::Bitmap big(desk::PixelFormat f) { return testing_support::solid_bitmap(f, 5120, 2880, kColour); }

// As a capture does it: the picture's buffer goes back once it is used, so
// every conversion after the first (not timed) writes into memory already
// mapped.
void BM_Convert(benchmark::State& state) {
  const auto format = static_cast<desk::PixelFormat>(state.range(0));
  const desk::Bitmap b = big(format);
  if (auto first = desk::to_rgba(b)) core::recycle_pixels(std::move(first->pixels));
  for (auto _ : state) {
    auto rgba = desk::to_rgba(b);
    benchmark::DoNotOptimize(rgba);
    core::recycle_pixels(std::move(rgba->pixels));
  }
}

// A screen-like picture: flat areas, a few gradients and text-like noise.
core::RgbaImage screen_like(uint32_t w, uint32_t h) {
  core::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixels.data() + (std::size_t(y) * w + x) * 4;
      if (y < 60) {
        p[0] = p[1] = p[2] = uint8_t(200 + y / 4);
      } else if ((x / 40 + y / 24) % 7 == 0) {
        seed = seed * 1103515245 + 12345;
        p[0] = p[1] = p[2] = (seed >> 16) & 1 ? 20 : 240;
      } else {
        p[0] = uint8_t(x * 255 / w);
        p[1] = 0x66;
        p[2] = uint8_t(y * 255 / h);
      }
      p[3] = 255;
    }
  }
  return img;
}

void BM_PngBase64(benchmark::State& state) {
  const auto img = screen_like(2880, 1800);
  (void)media::image::encode_png(img);  // the first capture's, not timed
  for (auto _ : state) {
    auto png = media::image::encode_png(img);
    auto text = core::base64_encode(*png);
    benchmark::DoNotOptimize(text);
  }
}

void BM_FullScreen(benchmark::State& state) {
  testing_support::Xvfb x("1920x1080x24");
  testing_support::XClient clock(x.display(), {"xclock", "-bg", "#336699", "-geometry", "400x400+100+100"});
  testing_support::wait_for_window(x.display(), "xclock");
  desk::set_backend(desk::x11_backend(x.display()));
  (void)local_automation::capture_full_screen();  // the first capture, not timed
  for (auto _ : state) {
    auto r = local_automation::capture_full_screen();
    if (!r.success) {
      state.SkipWithError(r.error->c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  desk::set_backend(nullptr);
}

BENCHMARK(BM_Convert)
    ->ArgName("format")
    ->Arg(int(desk::PixelFormat::bgra8))
    ->Arg(int(desk::PixelFormat::packed_10_10_10_2))
    ->Arg(int(desk::PixelFormat::rgba_half))
    ->Arg(int(desk::PixelFormat::ycbcr_biplanar))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::TargetReporter reporter({
      {"BM_Convert/format:0", 15},
      {"BM_Convert/format:1", 20},
      {"BM_Convert/format:2", 60},
      {"BM_Convert/format:3", 40},
      {"BM_PngBase64", 500},
      {"BM_FullScreen", 400},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench_support::print_machine_load();
  benchmark::Shutdown();
  return 0;
}
