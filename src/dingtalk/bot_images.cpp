/*
 * Draws two fixed pictures pixel by pixel and saves them as PNG files. The drawing functions
 * return an image in memory and cannot fail on a path; the generating ones pass that image to a
 * shared save step, which encodes, writes and words the error.
 */
#include "dingtalk/bot_images.h"

#include <algorithm>
#include <cstdint>

#include "core/fs.h"
#include "media/image.h"

namespace dingtalk {

namespace {

// Both ends are included, so 80 to 175 covers 96 columns. Pixels lie row by row, four bytes each:
// in the 256-wide icon (80, 60) starts at byte (60 * 256 + 80) * 4 = 61760.
void fill(core::RgbaImage& image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, const uint8_t (&rgba)[4]) {
  for (uint32_t y = y0; y <= y1; ++y) {
    for (uint32_t x = x0; x <= x1; ++x) std::copy_n(rgba, 4, &image.pixels[(std::size_t{y} * image.width + x) * 4]);
  }
}

Status save(const core::RgbaImage& image, const std::filesystem::path& path, const std::string& what) {
  auto png = media::image::encode_png(image);
  if (!png) return fail("保存 " + what + " 失败: " + png.error());
  if (auto written = core::write_file_atomic(path, *png, 0644); !written) {
    return fail("保存 " + what + " 失败: " + written.error());
  }
  return {};
}

}  // namespace

core::RgbaImage simple_icon_image() {
  core::RgbaImage image{256, 256, std::vector<uint8_t>(256 * 256 * 4)};
  constexpr uint8_t blue[4] = {22, 119, 255, 255}, white[4] = {255, 255, 255, 255};
  fill(image, 0, 255, 0, 255, blue);
  // The bars overlap at the corners, which is harmless as all are the same opaque white.
  fill(image, 80, 175, 60, 79, white);
  fill(image, 80, 104, 60, 137, white);
  fill(image, 80, 175, 118, 137, white);
  fill(image, 151, 175, 118, 195, white);
  fill(image, 80, 175, 176, 195, white);
  return image;
}

core::RgbaImage simple_preview_image() {
  constexpr uint32_t w = 600, h = 300;
  core::RgbaImage image{w, h, std::vector<uint8_t>(std::size_t{w} * h * 4)};
  uint8_t row[w * 4];
  for (uint32_t x = 0; x < w; ++x) {
    // Single precision, truncated toward zero.
    const float fx = static_cast<float>(x);
    // At x = 300 red is 22 + 41.5 = 63.5, stored as 63; at the last column, 599, it is 104.
    row[x * 4] = static_cast<uint8_t>(std::min(255.0f, 22.0f + 83.0f * fx / 600.0f));
    row[x * 4 + 1] = static_cast<uint8_t>(std::min(255.0f, 119.0f + 58.0f * fx / 600.0f));
    row[x * 4 + 2] = 255;
    row[x * 4 + 3] = 255;
  }
  for (uint32_t y = 0; y < h; ++y) std::copy_n(row, sizeof row, &image.pixels[std::size_t{y} * w * 4]);
  return image;
}

Status generate_simple_icon(const std::filesystem::path& path) { return save(simple_icon_image(), path, "icon"); }

Status generate_simple_preview(const std::filesystem::path& path) {
  return save(simple_preview_image(), path, "preview");
}

}  // namespace dingtalk
