/*
 * Plays back a scripted desktop: captures and input sessions read their screens, windows, access
 * flag and pointer straight from the FakeDesktop that opened them. Most operations first pass
 * through step(), which throws or fails if the test scripted that, so a failed operation has no
 * further effect. A window picture takes configure, then take_frame, then bitmap, on the same
 * capture object. The mutex guards just the event list and the request count; the public fields
 * are read without it, so set them before other threads use the desktop. The free functions build
 * and decode the pictures that tests compare.
 */
#include "support/fake_desktop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/base64.h"
#include "media/image.h"

namespace testing_support {

namespace {

namespace desk = platform::desktop;
using Step = FakeDesktop::Step;

// Keeps a reference to the desktop, not a share in it, so the desktop must outlive every capture
// it opened.
class FakeCapture final : public desk::ScreenCapture {
 public:
  explicit FakeCapture(FakeDesktop& d) : d_(d) {}
  bool has_access() override { return d_.access; }
  bool request_access() override {
    d_.count_request();
    // The grant stays: once given, has_access() answers true as well.
    if (d_.grant_on_request) d_.access = true;
    return d_.access;
  }
  Result<std::vector<desk::ScreenInfo>> screens() override {
    if (auto s = d_.step(Step::screens); !s) return fail(s.error());
    return d_.screens;
  }
  Result<core::RgbaImage> capture_screen(const desk::ScreenInfo& screen) override {
    if (auto s = d_.step(Step::capture_screen); !s) return fail(s.error());
    // Pixels at the scale; every byte is the screen's id.
    core::RgbaImage img;
    // Rounded to the nearest pixel: 1365 wide at scale 1.5 is 2047.5 and becomes 2048.
    img.width = static_cast<uint32_t>(std::lround(screen.width * screen.scale));
    img.height = static_cast<uint32_t>(std::lround(screen.height * screen.scale));
    // The id is narrowed to one byte, alpha included, so ids 1 and 257 give the same pixels.
    img.pixels.assign(std::size_t(img.width) * img.height * 4, static_cast<uint8_t>(screen.id));
    return img;
  }
  Result<std::vector<desk::WindowInfo>> windows() override {
    if (auto s = d_.step(Step::windows); !s) return fail(s.error());
    std::vector<desk::WindowInfo> out;
    for (const auto& w : d_.windows) out.push_back(w.info);
    return out;
  }
  Result<std::string> application_name(const desk::WindowInfo& window) override {
    const auto* w = find(window.id);
    if (!w) return fail("no such window");
    // Thrown rather than returned, and set per window, so one window can fault while the others
    // still answer.
    if (w->app_name_throws) throw std::runtime_error("the window went while its application was read");
    return w->app_name;
  }
  Result<desk::CaptureArea> configure(const desk::WindowInfo& window) override {
    if (auto s = d_.step(Step::configure); !s) return fail(s.error());
    // An unknown id is not refused here: chosen_ becomes null and bitmap() fails later. The
    // pointer goes into d_.windows, so that vector must not be resized between configure and
    // bitmap.
    chosen_ = find(window.id);
    return desk::CaptureArea{static_cast<int32_t>(window.x), static_cast<int32_t>(window.y),
                             static_cast<uint32_t>(window.width), static_cast<uint32_t>(window.height)};
  }
  Result<desk::Frame> take_frame(const desk::CaptureArea& area) override {
    if (auto s = d_.step(Step::frame); !s) return fail(s.error());
    // The frame carries just the area's size; the pixels come from the configured window in
    // bitmap(), which ignores the frame it is handed.
    desk::Frame f;
    f.width = area.width;
    f.height = area.height;
    return f;
  }
  Result<desk::Bitmap> bitmap(desk::Frame) override {
    if (auto s = d_.step(Step::bitmap); !s) return fail(s.error());
    if (!chosen_) return fail("no window configured");
    return chosen_->bitmap;
  }

 private:
  const FakeDesktop::Window* find(uint64_t id) const {
    for (const auto& w : d_.windows) {
      if (w.info.id == id) return &w;
    }
    return nullptr;
  }
  FakeDesktop& d_;
  const FakeDesktop::Window* chosen_ = nullptr;
};

class FakeInput final : public desk::InputSession {
 public:
  explicit FakeInput(FakeDesktop& d) : d_(d) {}
  Status move_to(int32_t x, int32_t y) override {
    // Checked before recording, so a failed move leaves neither an event nor a changed pointer.
    if (auto s = d_.step(Step::move); !s) return s;
    d_.record("move " + std::to_string(x) + "," + std::to_string(y));
    d_.pointer_at = {x, y};
    return {};
  }
  Status click_left() override {
    if (auto s = d_.step(Step::click); !s) return s;
    d_.record("click");
    return {};
  }
  Status type_text(std::string_view text) override {
    if (auto s = d_.step(Step::type); !s) return s;
    d_.record("type " + std::string(text));
    return {};
  }
  Status press_key(desk::Key key) override {
    // Has no step of its own, so a key press cannot be scripted to fail. The number is the
    // enumerator's value.
    d_.record("key " + std::to_string(static_cast<int>(key)));
    return {};
  }
  Result<std::pair<int32_t, int32_t>> pointer() override {
    if (auto s = d_.step(Step::pointer); !s) return fail(s.error());
    return d_.pointer_at;
  }

 private:
  FakeDesktop& d_;
};

// Converts a float to the bits of a 16-bit half float by moving the exponent from bias 127 to bias
// 15 and cutting the mantissa from 23 bits to 10. For 0.5 the exponent field 126 becomes 14,
// giving 0x3800.
uint16_t to_half(float v) {
  // Enough for the values a test builds: normal numbers, zero and signs.
  if (v == 0.0f) return std::signbit(v) ? 0x8000 : 0;
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int exp = int((bits >> 23) & 0xff) - 127 + 15;
  const uint32_t mant = bits & 0x7fffff;
  // Too small for a normal half: flushed to zero with its sign kept, not stored as a subnormal.
  if (exp <= 0) return sign;
  // Too large for a half: becomes infinity with the sign kept.
  if (exp >= 31) return sign | 0x7c00;
  // 0x1000 is half of the lowest mantissa bit kept, so the 13 dropped bits round to nearest.
  return static_cast<uint16_t>(sign | (exp << 10) | ((mant + 0x1000) >> 13));
}

// Clamps before the cast because pure blue gives a Cb of 255.5, which would round to 256 and wrap
// to 0.
uint8_t round_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::vector<std::string> FakeDesktop::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int FakeDesktop::access_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::unique_ptr<desk::ScreenCapture> FakeDesktop::open_capture() { return std::make_unique<FakeCapture>(*this); }

Result<std::unique_ptr<desk::InputSession>> FakeDesktop::open_input() {
  if (auto s = step(Step::open_input); !s) return fail(s.error());
  return std::unique_ptr<desk::InputSession>(std::make_unique<FakeInput>(*this));
}

Status FakeDesktop::step(Step s) {
  // A scripted throw wins over a scripted failure of the same step. An entry set to false does not
  // throw, whereas a failure entry counts by its presence, even with an empty text.
  if (auto t = throws.find(s); t != throws.end() && t->second) throw std::runtime_error("fake fault");
  if (auto f = failures.find(s); f != failures.end()) return fail(f->second);
  return {};
}

void FakeDesktop::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeDesktop::count_request() {
  std::lock_guard lock(mutex_);
  ++requests_;
}

desk::Bitmap solid_bitmap(desk::PixelFormat format, uint32_t width, uint32_t height, const uint8_t c[4],
                          std::size_t stride) {
  desk::Bitmap b;
  b.format = format;
  b.width = width;
  b.height = height;
  // Bytes per pixel of the main plane: four 16-bit halves, one luma byte, or four bytes. A given
  // stride must hold at least width times this.
  const std::size_t pixel = format == desk::PixelFormat::rgba_half ? 8 : format == desk::PixelFormat::ycbcr_biplanar ? 1 : 4;
  b.stride = stride ? stride : width * pixel;
  b.data.assign(b.stride * height, 0xee);  // padding the converter must skip
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* row = b.data.data() + r * b.stride;
    for (uint32_t x = 0; x < width; ++x) {
      switch (format) {
        case desk::PixelFormat::bgra8: {
          const uint8_t p[4] = {c[2], c[1], c[0], c[3]};
          std::memcpy(row + x * 4, p, 4);
          break;
        }
        case desk::PixelFormat::packed_10_10_10_2: {
          auto ten = [](uint8_t v) { return uint32_t(std::lround(v * 1023.0 / 255.0)); };
          // Alpha goes in the top two bits, then red, green and blue with ten bits each. Dividing
          // by 85 maps 0..255 to 0..3, so opaque red is 0xFFF00000.
          const uint32_t w = (uint32_t(c[3] / 85) << 30) | (ten(c[0]) << 20) | (ten(c[1]) << 10) | ten(c[2]);
          std::memcpy(row + x * 4, &w, 4);
          break;
        }
        case desk::PixelFormat::rgba_half:
          for (int k = 0; k < 4; ++k) {
            const uint16_t h = to_half(c[k] / 255.0f);
            std::memcpy(row + x * 8 + k * 2, &h, 2);
          }
          break;
        case desk::PixelFormat::ycbcr_biplanar:
          // The weights add up to 1, so white gives 255 and black 0: full-range luma. Alpha has no
          // place in this format and is dropped.
          row[x] = round_byte(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]);
          break;
      }
    }
  }
  if (format == desk::PixelFormat::ycbcr_biplanar) {
    // One chroma pair covers a 2 by 2 block, rounded up so that odd edges are covered: width 5
    // needs 3 pairs, a stride of 6 bytes. The caller's stride does not apply to this plane.
    b.chroma_width = (width + 1) / 2;
    b.chroma_height = (height + 1) / 2;
    b.chroma_stride = b.chroma_width * 2;
    b.chroma.resize(b.chroma_stride * b.chroma_height);
    // In both formulas the colour weights cancel for greys, which leaves 128, the neutral value.
    const uint8_t cb = round_byte(128 - 0.168736 * c[0] - 0.331264 * c[1] + 0.5 * c[2]);
    const uint8_t cr = round_byte(128 + 0.5 * c[0] - 0.418688 * c[1] - 0.081312 * c[2]);
    for (std::size_t i = 0; i < b.chroma.size(); i += 2) {
      b.chroma[i] = cb;
      b.chroma[i + 1] = cr;
    }
  }
  return b;
}

std::string grey_png_base64(uint32_t w, uint32_t h) {
  // Alpha is 0x80 too, so the picture is half transparent, not opaque.
  core::RgbaImage img{w, h, std::vector<uint8_t>(std::size_t(w) * h * 4, 0x80)};
  return core::base64_encode(*media::image::encode_png(img));
}

DecodedPicture decode_base64_png(const std::string& base64) {
  auto png = core::base64_decode(base64);
  if (!png) throw std::runtime_error(png.error());
  auto img = media::image::decode(*png);
  if (!img) throw std::runtime_error("not a picture");
  // The channel count is the decoder's, so step through the pixels by it rather than by a fixed 4.
  return {img->width, img->height, img->channels, std::move(img->pixels)};
}

Installed::Installed(std::shared_ptr<desk::Backend> backend) { desk::set_backend(std::move(backend)); }
// Does not bring back a backend that was set earlier, so with nested objects the end of the inner
// one also removes the outer one's backend.
Installed::~Installed() { desk::set_backend(nullptr); }

}  // namespace testing_support
