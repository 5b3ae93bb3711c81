// Decoding by content, the Lanczos scaling, the JPEG encoding and the PNG writer.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <numeric>
#include <random>

#include "media/image.h"

namespace {

using media::image::Image;

// A grey picture one pixel high. The size is taken before values is moved from, since a moved-from
// vector no longer tells it.
Image row(std::vector<uint8_t> values) {
  const int n = static_cast<int>(values.size());
  return Image{n, 1, 1, std::move(values)};
}

// Results of an independent implementation (ImageMagick's Lanczos filter,
// window 3, read at 16 bits and scaled to 0..255) on the same one-row
// images; rows isolate the one-axis filter. Ours rounds to whole values.
TEST(Lanczos3, MatchesAnIndependentImplementation) {
  // The last row enlarges instead of shrinking. The filter's negative lobes push its values below
  // 0 and above 255 there, and they must be clipped rather than wrap round in a byte.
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
    // Checked before the loop, which indexes both lists with the same i.
    ASSERT_EQ(out.pixels.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // Rounding to a whole value costs up to 0.5, and the other 0.05 allows for small differences
      // in the weights. For example 58.57 becomes 59, which is 0.43 away.
      EXPECT_NEAR(out.pixels[i], c.want[i], 0.55) << "at " << i;
    }
  }
}

TEST(Lanczos3, SeparableAndExactWhereItMustBe) {
  // Same size: every weight but the centre one falls on a zero of the filter.
  std::mt19937 gen(5);
  // Three channels of random bytes on a picture that is not square, so mixed-up channels or
  // swapped axes would show. The fixed seed gives the same bytes on each run.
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
  // The same twelve values stand in one column here, so width and height change places and the
  // five results must agree exactly.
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

// Callback for the stb writers, which may hand over one picture in several pieces; ctx is the
// string that collects them, so it has to append and not assign.
void append_bytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(ImageCodec, DecodesByContentAndEncodesJpeg) {
  Image rgba{4, 3, 4, std::vector<uint8_t>(4 * 3 * 4)};
  for (std::size_t i = 0; i < rgba.pixels.size(); ++i) rgba.pixels[i] = static_cast<uint8_t>(i * 9);
  std::string png, bmp;
  stbi_write_png_to_func(append_bytes, &png, 4, 3, 4, rgba.pixels.data(), 0);
  // Reads the same buffer as three-channel data, so the colours are shifted; only the size and the
  // channel count of the BMP are checked below.
  stbi_write_bmp_to_func(append_bytes, &bmp, 4, 3, 3, rgba.pixels.data());

  auto from_png = media::image::decode(png);
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->channels, 4);
  EXPECT_EQ(from_png->pixels, rgba.pixels);
  auto from_bmp = media::image::decode(bmp);
  ASSERT_TRUE(from_bmp);
  EXPECT_EQ(from_bmp->width, 4);
  EXPECT_EQ(from_bmp->channels, 3);

  uint8_t* webp = nullptr;
  // 16 is the row length in bytes, 4 pixels of 4 bytes. Lossless WebP may change the colour of
  // fully transparent pixels, but no alpha value in this pattern is 0, so the pixels can be
  // compared exactly.
  const std::size_t webp_size = WebPEncodeLosslessRGBA(rgba.pixels.data(), 4, 3, 16, &webp);
  ASSERT_GT(webp_size, 0u);
  // The encoder's buffer belongs to libwebp, so the bytes are copied before WebPFree releases it.
  const std::string webp_bytes(reinterpret_cast<const char*>(webp), webp_size);
  WebPFree(webp);
  auto from_webp = media::image::decode(webp_bytes);
  ASSERT_TRUE(from_webp);
  EXPECT_EQ(from_webp->channels, 4);
  EXPECT_EQ(from_webp->pixels, rgba.pixels);

  // Not images, and images cut short.
  for (const std::string& bytes : {std::string("abc"), std::string(1000, 'x'), png.substr(0, 40), webp_bytes.substr(0, 30),
                                   std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)}) {
    // The RIFF sample is built with an explicit length of 16, because its zero bytes would
    // otherwise end the string early; it has a WebP header but no picture data.
    EXPECT_FALSE(media::image::decode(bytes)) << bytes.size();
  }

  auto jpeg = media::image::encode_jpeg(rgba, 80);
  ASSERT_TRUE(jpeg);
  // JPEG output can differ between encoders, so only the opening marker is compared and the rest
  // is checked by decoding it.
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  auto back = media::image::decode(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 4);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->channels, 3) << "the alpha channel is dropped";
}

}  // namespace

namespace png_fast_path {

// Appends v with its highest byte first, as PNG stores numbers: 0x01020304 becomes 01 02 03 04.
void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

// Writes length, type, data and checksum. The length counts the data alone, while the CRC also
// covers the four type letters; for the empty IEND the length is 0 and the CRC runs over 4 bytes.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG whose row r uses filter filters[r % n], its deflate stream cut into
// `pieces` IDAT chunks; the filtered bytes are random, which any filter
// turns into some picture.
std::string png(uint32_t w, uint32_t h, int colour, uint8_t depth, const std::vector<uint8_t>& filters, int pieces,
                std::mt19937& rng, bool trns = false) {
  // Colour type 6 is RGBA and 2 is RGB; the rest is treated as one channel, which fits type 0,
  // grey.
  const std::size_t channels = colour == 6 ? 4 : colour == 2 ? 3 : 1;
  std::string raw;
  // Each row is one filter byte followed by its samples. At 17 × 11 in RGBA with 8 bits that is 1
  // + 68 = 69 bytes a row and 759 in all; 16 bits double the sample bytes.
  for (uint32_t r = 0; r < h; ++r) {
    raw += static_cast<char>(filters[r % filters.size()]);
    for (std::size_t j = 0; j < w * channels * (depth / 8); ++j) raw += static_cast<char>(rng() & 0xff);
  }
  // compress2 takes the buffer's capacity in size and leaves the real length there, so packed must
  // be cut down afterwards or padding would end up in the IDAT chunks.
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf size = static_cast<uLongf>(packed.size());
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string out("\x89PNG\r\n\x1a\n", 8), header;
  put32(header, w);
  put32(header, h);
  // The three zeros are the compression method, the filter method and no interlacing; together
  // with width and height they complete the 13 bytes of IHDR.
  header += std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0};
  chunk(out, "IHDR", header);
  // For RGB the chunk names one transparent colour as three 16-bit samples, hence 6 bytes, and it
  // has to stand before the first IDAT.
  if (trns) chunk(out, "tRNS", std::string(6, '\0'));
  // A chunk that decoders may ignore and must step over. The length 17 is given because of the
  // zero byte after the keyword: 7 + 1 + 9.
  chunk(out, "tEXt", std::string("Comment\0made here", 17));
  // The + 1 keeps the step above zero and the number of chunks at or below pieces: 103 bytes in 5
  // pieces give a step of 21 and chunks of 21, 21, 21, 21 and 19.
  const std::size_t step = packed.size() / pieces + 1;
  for (std::size_t at = 0; at < packed.size(); at += step) chunk(out, "IDAT", packed.substr(at, step));
  chunk(out, "IEND", "");
  return out;
}

}  // namespace png_fast_path

TEST(ImageCodec, PngsDecodeAsStbDecodesThem) {
  using png_fast_path::png;
  // One generator feeds all the pictures in turn, so a row inserted in the table changes the bytes
  // of the rows after it.
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"RGBA, every filter", png(17, 11, 6, 8, {0, 1, 2, 3, 4}, 1, rng)},
      {"RGB, every filter, five chunks", png(9, 23, 2, 8, {4, 3, 2, 1, 0}, 5, rng)},
      {"one pixel", png(1, 1, 6, 8, {4}, 1, rng)},
      {"one column", png(1, 40, 2, 8, {1, 4, 3}, 3, rng)},
      {"RGB with transparency", png(5, 4, 2, 8, {0, 2}, 1, rng, true)},
      {"grey", png(6, 5, 0, 8, {1, 4}, 1, rng)},
      {"16 bits", png(4, 3, 6, 16, {0, 4}, 1, rng)},
  };
  for (const auto& c : cases) {
    int w = 0, h = 0, channels = 0;
    // The last argument 0 asks stb for the picture's own channel count, and this call returns
    // 8-bit samples even for the 16-bit file, which decode has to match.
    stbi_uc* want = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(c.bytes.data()), int(c.bytes.size()), &w,
                                          &h, &channels, 0);
    ASSERT_TRUE(want) << c.what;
    // Copied so that stb's buffer can be freed at once and an ASSERT further down cannot leak it.
    // The size_t cast makes the product run in 64 bits on common platforms.
    const std::vector<uint8_t> want_pixels(want, want + std::size_t(w) * h * channels);
    stbi_image_free(want);
    auto got = media::image::decode(c.bytes);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->width, w) << c.what;
    EXPECT_EQ(got->height, h) << c.what;
    EXPECT_EQ(got->channels, channels) << c.what;
    EXPECT_EQ(got->pixels, want_pixels) << c.what;
  }
  // A bad filter byte and a cut stream are as unreadable as stb finds them.
  for (const std::string& bytes : {png(3, 3, 6, 8, {5}, 1, rng), png(8, 8, 2, 8, {0}, 1, rng).substr(0, 60)}) {
    int w, h, n;
    stbi_uc* want = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &n, 0);
    // Compares success with stb's instead of expecting false, so the two decoders stay in step.
    // Freeing the null pointer of a failed load does nothing.
    EXPECT_EQ(media::image::decode(bytes).has_value(), want != nullptr);
    stbi_image_free(want);
  }
}

namespace {

TEST(ImageCodec, PngWriterDecodesBackToTheSamePixels) {
  core::RgbaImage img;
  img.width = 7;
  img.height = 3;
  // 7 × 3 × 4 = 84 bytes; i * 37 runs past 255 and is cut to a byte, so neighbouring bytes differ
  // and a shifted row or channel would show.
  for (uint32_t i = 0; i < img.width * img.height * 4; ++i) img.pixels.push_back(static_cast<uint8_t>(i * 37));
  auto png = media::image::encode_png(img);
  ASSERT_TRUE(png);
  auto back = media::image::decode(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->channels, 4);
  EXPECT_EQ(back->pixels, img.pixels);
  // An image without pixels gives no PNG instead of an empty file.
  EXPECT_FALSE(media::image::encode_png(core::RgbaImage{}));
}

// The check looks only at the first bytes, so stubs that could not be decoded still count as
// images. RIFF by itself is not enough, as the WAVE row shows, and six of the eight PNG signature
// bytes are refused. The s suffix keeps the zero bytes inside the literals.
TEST(ImageCodec, SignaturesOfTheFiveFormats) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    bool image;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n rest"s, true},
      {"\xff\xd8\xff\xe0"s, true},
      {"GIF87a"s, true},
      {"GIF89a..."s, true},
      {"RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"BM\x36\0"s, true},
      {"RIFF\x10\0\0\0WAVEfmt "s, false},
      {"\x89PNG\r\n"s, false},
      {"<!DOCTYPE html>"s, false},
      {"{\"errcode\":0}"s, false},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(media::image::has_image_signature(c.bytes), c.image) << c.bytes;
}

}  // namespace
