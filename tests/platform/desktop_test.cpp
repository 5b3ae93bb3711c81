// The desktop layer's pixel conversions and X11 frames.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/desktop.h"

namespace {

namespace desk = platform::desktop;
using Pixels = std::vector<uint8_t>;

// stride is the length of a row in bytes and is passed on its own, so a test can make it disagree
// with the width. The chroma fields keep their defaults and are filled in by the tests that need
// them.
desk::Bitmap bitmap(desk::PixelFormat format, uint32_t w, uint32_t h, std::size_t stride, Pixels data) {
  desk::Bitmap b;
  b.format = format;
  b.width = w;
  b.height = h;
  b.stride = stride;
  b.data = std::move(data);
  return b;
}

// Copies the values in the machine's own byte order, the way a capture would lay packed pixels in
// memory.
Pixels words(std::initializer_list<uint32_t> ws) {
  Pixels out(ws.size() * 4);
  std::memcpy(out.data(), std::data(ws), out.size());
  return out;
}

Pixels halves(std::initializer_list<uint16_t> hs) {
  Pixels out(hs.size() * 2);
  std::memcpy(out.data(), std::data(hs), out.size());
  return out;
}

TEST(PixelFormats, KnownPixelsOfEachFormat) {
  // Chroma of 128 means no colour, so red, green and blue all equal the luma, and the alpha is
  // filled in as 255.
  desk::Bitmap ycbcr = bitmap(desk::PixelFormat::ycbcr_biplanar, 1, 1, 1, {128});
  ycbcr.chroma_width = ycbcr.chroma_height = 1;
  ycbcr.chroma_stride = 2;
  ycbcr.chroma = {128, 128};
  desk::Bitmap ycbcr_red = ycbcr;
  // Worked through: R = 76 + 1.402 * 127 = 254.05, G comes to about 0.09, and B = 76 + 1.772 * (85
  // - 128) = -0.2. Without the clamp the blue would wrap round to a high value.
  ycbcr_red.data = {76};
  ycbcr_red.chroma = {85, 255};  // pure red: B falls under 0 and is clamped

  struct Case {
    const char* what;
    desk::Bitmap in;
    Pixels want;
  };
  // Ten-bit channels are scaled and cut off: 512 * 255 / 1023 = 127.6 gives 127, where a plain
  // shift by two bits would give 128. The two-bit alpha 1 of 3 becomes 85. A half float of 0.5
  // gives 127 for the same reason, and a NaN becomes 0.
  const Case cases[] = {
      {"BGRA is swapped", bitmap(desk::PixelFormat::bgra8, 2, 1, 8, {1, 2, 3, 4, 250, 251, 252, 253}),
       {3, 2, 1, 4, 252, 251, 250, 253}},
      {"10-10-10-2 all set", bitmap(desk::PixelFormat::packed_10_10_10_2, 1, 1, 4, words({0xffffffffu})),
       {255, 255, 255, 255}},
      {"10-10-10-2 by channel", bitmap(desk::PixelFormat::packed_10_10_10_2, 1, 1, 4,
                                       words({(1u << 30) | (1023u << 20) | (512u << 10) | 1u})),
       {255, 127, 0, 85}},
      // -1.0, 2.0, 0.5, 1.0 and a NaN alpha.
      {"half floats are clamped", bitmap(desk::PixelFormat::rgba_half, 1, 1, 8, halves({0xbc00, 0x4000, 0x3800, 0x3c00})),
       {0, 255, 127, 255}},
      {"half NaN and tiny", bitmap(desk::PixelFormat::rgba_half, 1, 1, 8, halves({0x7e00, 0x0001, 0x3c00, 0xfc00})),
       {0, 0, 255, 0}},
      {"YCbCr grey", ycbcr, {128, 128, 128, 255}},
      {"YCbCr clamped", ycbcr_red, {254, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto got = desk::to_rgba(c.in);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->pixels, c.want) << c.what;
  }
}

// A picture converted into a buffer kept from a bigger one holds its own
// bytes and no more, whichever format it comes in.
TEST(PixelFormats, ConversionsIntoKeptBuffers) {
  const uint32_t w = 700, h = 500;  // 1.4 MB of RGBA: big enough to be kept
  // The filler 0xee appears in none of the smaller pictures as a constant, so bytes left over from
  // this one would show in the comparison.
  desk::Bitmap first = bitmap(desk::PixelFormat::bgra8, 1024, 768, 1024 * 4, Pixels(1024 * 768 * 4, 0xee));
  desk::Bitmap bgra = bitmap(desk::PixelFormat::bgra8, w, h, w * 4, Pixels(std::size_t(w) * h * 4, 0));
  // Blue counts up pixel by pixel and wraps at 256, so a row or pixel out of place is noticed.
  for (std::size_t i = 0; i < bgra.data.size(); i += 4) bgra.data[i] = static_cast<uint8_t>(i / 4);
  desk::Bitmap ten = bitmap(desk::PixelFormat::packed_10_10_10_2, w, h, w * 4, Pixels(std::size_t(w) * h * 4, 0));
  desk::Bitmap half = bitmap(desk::PixelFormat::rgba_half, w, h, w * 8, Pixels(std::size_t(w) * h * 8, 0));
  desk::Bitmap ycbcr = bitmap(desk::PixelFormat::ycbcr_biplanar, w, h, w, Pixels(std::size_t(w) * h, 128));
  // One chroma sample covers two by two pixels and takes two bytes. A chroma row is therefore 350
  // * 2 = 700 bytes, the same as w, and the plane has 250 of them, which is w * h / 2.
  ycbcr.chroma_width = w / 2;
  ycbcr.chroma_height = h / 2;
  ycbcr.chroma_stride = w;
  ycbcr.chroma.assign(std::size_t(w) * h / 2, 128);
  // The second round starts with buffers that the first one handed back, after each format has
  // used them.
  for (int round = 0; round < 2; ++round) {
    auto big = desk::to_rgba(first);
    ASSERT_TRUE(big);
    core::recycle_pixels(std::move(big->pixels));
    for (const desk::Bitmap* b : {&bgra, &ten, &half, &ycbcr}) {
      auto got = desk::to_rgba(*b);
      ASSERT_TRUE(got);
      // The size must be 1,400,000 bytes, not the 3,145,728 of the first picture whose buffer may
      // be in use again.
      ASSERT_EQ(got->pixels.size(), std::size_t(w) * h * 4) << int(b->format);
      Pixels want(std::size_t(w) * h * 4);
      for (std::size_t i = 0; i < want.size(); i += 4) {
        const uint8_t grey = b->format == desk::PixelFormat::ycbcr_biplanar ? 128 : 0;
        want[i] = want[i + 1] = want[i + 2] = grey;
        want[i + 3] = b->format == desk::PixelFormat::ycbcr_biplanar ? 255 : 0;
        // Blue is the first byte of a BGRA pixel and the third of an RGBA one.
        if (b == &bgra) want[i + 2] = static_cast<uint8_t>(i / 4);
      }
      EXPECT_EQ(got->pixels, want) << int(b->format);
      core::recycle_pixels(std::move(got->pixels));
    }
  }
}

TEST(PixelFormats, RowStrideLargerThanTheRow) {
  // Two rows of two pixels, each row followed by four bytes of padding.
  const Pixels bgra = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99};
  auto got = desk::to_rgba(bitmap(desk::PixelFormat::bgra8, 2, 2, 12, bgra));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pixels, (Pixels{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));

  // A plane shorter than its rows say is refused, not read past.
  EXPECT_FALSE(desk::to_rgba(bitmap(desk::PixelFormat::bgra8, 2, 2, 12, Pixels(12 + 7))));
  EXPECT_FALSE(desk::to_rgba(bitmap(desk::PixelFormat::bgra8, 2, 2, 4, Pixels(32))));
  EXPECT_TRUE(desk::to_rgba(bitmap(desk::PixelFormat::bgra8, 2, 2, 12, Pixels(12 + 8))));
  // The luma plane is complete here; the absent chroma alone makes the conversion fail.
  desk::Bitmap no_chroma = bitmap(desk::PixelFormat::ycbcr_biplanar, 2, 2, 2, Pixels(4));
  EXPECT_FALSE(desk::to_rgba(no_chroma));
}

TEST(PixelFormats, ChromaSampleAtOddSizes) {
  // 3 x 3 luma of 128 over 2 x 2 chroma whose Cr tells the samples apart:
  // sample i has Cr 128 + 10 i, so R = 128 + 14.02 i.
  desk::Bitmap b = bitmap(desk::PixelFormat::ycbcr_biplanar, 3, 3, 4, Pixels(12, 128));
  // The fifth byte of the first chroma row is padding, and the last row comes without it, which
  // makes 5 + 4 = 9 bytes.
  b.chroma_width = b.chroma_height = 2;
  b.chroma_stride = 5;
  b.chroma = {128, 128, 128, 138, 0, 128, 148, 128, 158};
  auto got = desk::to_rgba(b);
  ASSERT_TRUE(got);
  Pixels reds;
  for (std::size_t i = 0; i < got->pixels.size(); i += 4) reds.push_back(got->pixels[i]);
  // The pixel at x, y uses the chroma sample at x / 2, y / 2. The third column and the third row
  // therefore get a sample of their own, and the corner they share gets sample 3: 128 + 42 = 170.
  EXPECT_EQ(reds, (Pixels{128, 128, 142, 128, 128, 142, 156, 156, 170}));
}

TEST(X11Frames, DepthsAndByteOrders) {
  // A frame of a single pixel in a single row, so the stride is simply the size of the data.
  auto frame = [](uint8_t depth, uint8_t bpp, bool msb, Pixels data) {
    desk::Frame f;
    f.width = 1;
    f.height = 1;
    f.depth = depth;
    f.bits_per_pixel = bpp;
    f.msb_first = msb;
    f.stride = data.size();
    f.data = std::move(data);
    return f;
  };
  struct Case {
    const char* what;
    desk::Frame in;
    Pixels rgba;
  };
  // At depth 30 the top two bits are unused and the alpha must still be 255. The last case tells
  // the byte orders apart: read correctly it is a blue of 1, which scales to 0, while the other
  // order would give a red of 16, which scales to 3.
  const Case cases[] = {
      // The padding byte is 0: a plain swap would make the picture transparent.
      {"depth 24, LSB first", frame(24, 32, false, {0x99, 0x66, 0x33, 0x00}), {0x33, 0x66, 0x99, 255}},
      {"depth 24, MSB first", frame(24, 32, true, {0x00, 0x33, 0x66, 0x99}), {0x33, 0x66, 0x99, 255}},
      {"depth 32 keeps alpha", frame(32, 32, false, {0x99, 0x66, 0x33, 0x80}), {0x33, 0x66, 0x99, 0x80}},
      {"depth 30, LSB first", frame(30, 32, false, {0xff, 0xff, 0xff, 0x3f}), {255, 255, 255, 255}},
      {"depth 30, MSB first", frame(30, 32, true, {0x00, 0x00, 0x00, 0x01}), {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto b = desk::frame_to_bitmap(c.in);
    ASSERT_TRUE(b) << c.what << ": " << b.error();
    auto rgba = desk::to_rgba(*b);
    ASSERT_TRUE(rgba) << c.what;
    EXPECT_EQ(rgba->pixels, c.rgba) << c.what;
  }
  EXPECT_EQ(desk::frame_to_bitmap(frame(16, 16, false, {0, 0})).error(), "不支持的像素格式 (depth 16, bpp 16)");
  EXPECT_EQ(desk::frame_to_bitmap(frame(24, 24, false, {0, 0, 0})).error(), "不支持的像素格式 (depth 24, bpp 24)");
  // Two bytes cannot hold a 32-bit pixel, so the frame is refused although its depth is supported.
  EXPECT_FALSE(desk::frame_to_bitmap(frame(24, 32, false, {0, 0})));
}

// Names are matched exactly, including case. "return" and "enter" are the same key, and "delete"
// means the one that deletes forward.
TEST(Keys, NamedKeys) {
  EXPECT_EQ(desk::key_named("return"), desk::Key::enter);
  EXPECT_EQ(desk::key_named("enter"), desk::Key::enter);
  EXPECT_EQ(desk::key_named("esc"), desk::Key::escape);
  EXPECT_EQ(desk::key_named("delete"), desk::Key::forward_delete);
  EXPECT_EQ(desk::key_named("pagedown"), desk::Key::page_down);
  EXPECT_EQ(desk::key_named("f1"), std::nullopt);
  EXPECT_EQ(desk::key_named("Return"), std::nullopt);
}

}  // namespace
