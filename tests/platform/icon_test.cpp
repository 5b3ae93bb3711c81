#include "platform/icon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(AppIcon, EverySizeIsACatOnAClearBackground) {
  auto icons = platform::draw_app_icons();
  ASSERT_FALSE(icons.empty());
  int previous = 0;
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon.width);
    EXPECT_GT(icon.width, previous);
    previous = icon.width;
    ASSERT_EQ(icon.width, icon.height);
    ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(icon.width) * icon.height * 4);
    const auto px = [&](int x, int y) { return &icon.rgba[(static_cast<size_t>(y) * icon.width + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(icon.width - 1, 0)[3], 0);
    // Between the eyes: opaque orange fur, red channel first.
    const unsigned char* fur = px(icon.width / 2, icon.height / 2);
    EXPECT_EQ(fur[3], 255);
    EXPECT_NEAR(fur[0], 245, 12);
    EXPECT_NEAR(fur[1], 158, 12);
    EXPECT_NEAR(fur[2], 61, 12);
  }
}

TEST(AppIcon, HalfTransparentEdgesKeepTheirColour) {
  // Straight alpha: the soft outer edge keeps the brown of the outline (red
  // 76) however faint it is. Premultiplied values read as straight ones would
  // fade it towards black.
  auto icon = platform::draw_app_icon(64);
  int checked = 0;
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    unsigned a = icon.rgba[i + 3];
    if (a == 0 || a > 200) continue;
    EXPECT_GE(icon.rgba[i], 60) << "pixel " << i / 4 << " alpha " << a;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(AppIcon, NetworkOrderPutsAlphaFirst) {
  platform::Image image{2, 1, {1, 2, 3, 4, 10, 20, 30, 40}};
  EXPECT_EQ(platform::argb32_network_order(image), (std::vector<std::uint8_t>{4, 1, 2, 3, 40, 10, 20, 30}));
}

}  // namespace
