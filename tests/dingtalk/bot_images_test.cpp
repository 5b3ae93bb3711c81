// The robot's icon and preview, decoded back from the written files.
#include "dingtalk/bot_images.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <array>
#include <filesystem>
#include <memory>

#include "support/temp_home.h"

namespace {

// Frees the pixels through stbi_image_free, the counterpart of stbi_load. at() reads row-major
// RGBA bytes: at(80, 60) in a 256-wide image starts at byte (60 * 256 + 80) * 4 = 61760. It checks
// no bounds, so a test must settle the size first.
struct Decoded {
  int width = 0, height = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
  std::array<int, 4> at(int x, int y) const {
    const unsigned char* p = pixels.get() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

Decoded decode(const std::filesystem::path& path) {
  Decoded d;
  int channels = 0;
  d.pixels.reset(stbi_load(path.c_str(), &d.width, &d.height, &channels, 4));
  // ASSERT_* cannot be used in a function that returns a value. channels receives the file's own
  // count, not the 4 asked for, so a file without alpha shows up despite the conversion.
  EXPECT_TRUE(d.pixels) << path;
  EXPECT_EQ(channels, 4) << "written as RGBA";
  return d;
}

constexpr std::array<int, 4> kWhite{255, 255, 255, 255}, kBlue{22, 119, 255, 255};

TEST(BotImages, TheIconIsTheLetterOnBlue) {
  testing_support::TempHome home;
  const auto path = home.root() / "bot_icon.png";
  ASSERT_TRUE(dingtalk::generate_simple_icon(path));
  const Decoded icon = decode(path);
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  struct Point {
    int x, y;
    std::array<int, 4> rgba;
  } points[] = {{80, 60, kWhite},   {175, 195, kWhite}, {105, 100, kBlue}, {120, 150, kBlue},
                {164, 137, kWhite}, {176, 60, kBlue},   {0, 0, kBlue},     {255, 255, kBlue}};
  for (const auto& p : points) EXPECT_EQ(icon.at(p.x, p.y), p.rgba) << p.x << "," << p.y;
  int white = 0, blue = 0;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const auto px = icon.at(x, y);
      white += px == kWhite;
      blue += px == kBlue;
    }
  }
  // 7660 + 57876 = 65536 = 256 * 256, which leaves no room for a third colour such as a blended
  // edge.
  EXPECT_EQ(white, 7660);
  EXPECT_EQ(blue, 57876);
}

TEST(BotImages, ThePreviewIsAGradientAlikeInEveryRow) {
  testing_support::TempHome home;
  const auto path = home.root() / "bot_preview.png";
  ASSERT_TRUE(dingtalk::generate_simple_preview(path));
  const Decoded preview = decode(path);
  ASSERT_EQ(preview.width, 600);
  ASSERT_EQ(preview.height, 300);
  for (int y = 0; y < 300; ++y) {
    // The extra parentheses keep the commas of the braces from splitting the macro's arguments.
    // Red climbs by 41 in each half: 22, 63, 104.
    EXPECT_EQ(preview.at(0, y), (std::array<int, 4>{22, 119, 255, 255})) << y;
    EXPECT_EQ(preview.at(300, y), (std::array<int, 4>{63, 148, 255, 255})) << y;
    EXPECT_EQ(preview.at(599, y), (std::array<int, 4>{104, 176, 255, 255})) << y;
  }
}

TEST(BotImages, AnUnwritablePlaceNamesTheImage) {
  testing_support::TempHome home;
  // Nothing creates the "missing" directory, so the write has to fail and the error has to say
  // which image it was.
  const auto nowhere = home.root() / "missing" / "x.png";
  const auto icon = dingtalk::generate_simple_icon(nowhere);
  ASSERT_FALSE(icon);
  EXPECT_TRUE(icon.error().starts_with("保存 icon 失败: ")) << icon.error();
  const auto preview = dingtalk::generate_simple_preview(nowhere);
  ASSERT_FALSE(preview);
  EXPECT_TRUE(preview.error().starts_with("保存 preview 失败: ")) << preview.error();
}

}  // namespace
