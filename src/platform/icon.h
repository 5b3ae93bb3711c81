#pragma once
// The application icon: a cat face drawn in code, so no image file has to
// ship. The same picture at several sizes serves as the default window icon
// and the tray icon.
//
// Thread-safe: drawing uses only its own image surfaces.
#include <cstdint>
#include <vector>

namespace platform {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The cat icon at 16, 22, 24, 32, 48, 64, 128 and 256 pixels, smallest first.
std::vector<Image> draw_app_icons();

// The cat icon at one size.
Image draw_app_icon(int size);

// The pixels as ARGB32 in network byte order (A, R, G, B bytes), the form
// status-notifier hosts read.
std::vector<std::uint8_t> argb32_network_order(const Image& image);

}  // namespace platform
