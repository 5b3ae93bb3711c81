// Decoding by content, the Lanczos scaling and the JPEG encoding.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <numeric>
#include <random>

#include "media/image.h"

namespace {

using media::image::Image;

Image row(std::vector<uint8_t> values) {
  const int n = static_cast<int>(values.size());
  return Image{n, 1, 1, std::move(values)};
}

// Results of an independent implementation (ImageMagick's Lanczos filter,
// window 3, read at 16 bits and scaled to 0..255) on the same one-row
// images; rows isolate the one-axis filter. Ours rounds to whole values.
TEST(Lanczos3, MatchesAnIndependentImplementation) {
  const struct {
    const char* what;
    std::vector<uint8_t> src;
    int width;
    std::vector<double> want;
  } cases[] = {
      {"12 to 5", {0, 10, 250, 30, 128, 64, 200, 0, 255, 90, 45, 180}, 5, {58.57, 118.82, 103.70, 132.91, 110.44}},
      {"30 to 7",
       {0, 84, 190, 62, 212, 128, 66, 26, 8, 12, 38, 86, 156, 248, 106,
        242, 144, 68, 14, 238, 228, 240, 18, 74, 152, 252, 118, 6, 172, 104},
       7,
       {116.87, 77.99, 65.24, 168.99, 141.54, 143.41, 116.59}},
      {"30 to 11",
       {0, 84, 190, 62, 212, 128, 66, 26, 8, 12, 38, 86, 156, 248, 106,
        242, 144, 68, 14, 238, 228, 240, 18, 74, 152, 252, 118, 6, 172, 104},
       11,
       {76.36, 158.44, 62.71, 5.91, 143.24, 192.53, 88.68, 200.78, 106.45, 152.38, 96.39}},
      {"6 to 13, overshoot clipped", {0, 40, 90, 200, 255, 10}, 13,
       {0.00, 3.95, 23.03, 44.66, 63.55, 93.11, 137.47, 194.56, 255.00, 255.00, 167.33, 46.24, 0.00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = media::image::resize_lanczos3(row(c.src), c.width, 1);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, 1);
    ASSERT_EQ(out.pixels.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(out.pixels[i], c.want[i], 0.55) << "at " << i;
    }
  }
}

TEST(Lanczos3, SeparableAndExactWhereItMustBe) {
  // Same size: every weight but the centre one falls on a zero of the filter.
  std::mt19937 gen(5);
  Image noise{9, 7, 3, std::vector<uint8_t>(9 * 7 * 3)};
  for (auto& p : noise.pixels) p = static_cast<uint8_t>(gen());
  EXPECT_EQ(media::image::resize_lanczos3(noise, 9, 7).pixels, noise.pixels);

  // A flat image stays flat at any size: the weights are normalised.
  Image flat{40, 25, 4, std::vector<uint8_t>(40 * 25 * 4, 77)};
  auto small = media::image::resize_lanczos3(flat, 13, 6);
  EXPECT_EQ(small.channels, 4);
  EXPECT_EQ(small.pixels, std::vector<uint8_t>(13 * 6 * 4, 77));

  // Columns shrink like rows: the transpose of a row result.
  const std::vector<uint8_t> src = {0, 10, 250, 30, 128, 64, 200, 0, 255, 90, 45, 180};
  auto across = media::image::resize_lanczos3(row(src), 5, 1);
  auto down = media::image::resize_lanczos3(Image{1, 12, 1, src}, 1, 5);
  EXPECT_EQ(down.pixels, across.pixels);
}

TEST(Lanczos3, FitWithin) {
  const struct {
    int w, h, want_w, want_h;
  } cases[] = {
      {3000, 1000, 1920, 640}, {1000, 3000, 640, 1920}, {1921, 1921, 1920, 1920},
      {5000, 3, 1920, 1},      {4000, 2001, 1920, 960}, {2500, 1, 1920, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::image::fit_within(c.w, c.h, 1920), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(ImageCodec, DecodesByContentAndEncodesJpeg) {
  Image rgba{4, 3, 4, std::vector<uint8_t>(4 * 3 * 4)};
  for (std::size_t i = 0; i < rgba.pixels.size(); ++i) rgba.pixels[i] = static_cast<uint8_t>(i * 9);
  std::string png, bmp;
  stbi_write_png_to_func(append, &png, 4, 3, 4, rgba.pixels.data(), 0);
  stbi_write_bmp_to_func(append, &bmp, 4, 3, 3, rgba.pixels.data());

  auto from_png = media::image::decode(png);
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->channels, 4);
  EXPECT_EQ(from_png->pixels, rgba.pixels);
  auto from_bmp = media::image::decode(bmp);
  ASSERT_TRUE(from_bmp);
  EXPECT_EQ(from_bmp->width, 4);
  EXPECT_EQ(from_bmp->channels, 3);

  uint8_t* webp = nullptr;
  const std::size_t webp_size = WebPEncodeLosslessRGBA(rgba.pixels.data(), 4, 3, 16, &webp);
  ASSERT_GT(webp_size, 0u);
  const std::string webp_bytes(reinterpret_cast<const char*>(webp), webp_size);
  WebPFree(webp);
  auto from_webp = media::image::decode(webp_bytes);
  ASSERT_TRUE(from_webp);
  EXPECT_EQ(from_webp->channels, 4);
  EXPECT_EQ(from_webp->pixels, rgba.pixels);

  // Not images, and images cut short.
  for (const std::string& bytes : {std::string("abc"), std::string(1000, 'x'), png.substr(0, 40), webp_bytes.substr(0, 30),
                                   std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)}) {
    EXPECT_FALSE(media::image::decode(bytes)) << bytes.size();
  }

  auto jpeg = media::image::encode_jpeg(rgba, 80);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  auto back = media::image::decode(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 4);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->channels, 3) << "the alpha channel is dropped";
}

}  // namespace
