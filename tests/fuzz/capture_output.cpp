// What desktop tools and the window-capture service hand back: a bounds
// line reads as four numbers only when it has exactly four comma-separated
// parts; a PNG header's size only from 24 bytes with the signature, taken
// from those bytes; and a bitmap of any claimed size, stride and format
// converts, or is refused, without reading past its planes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "local_automation/local_automation.h"
#include "platform/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t commas = 0;
  for (char c : text) commas += c == ',';
  if (local_automation::parse_bounds(text).has_value() != (commas == 3)) std::abort();

  if (auto png = local_automation::png_size(text)) {
    if (size < 24 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) std::abort();
    const uint32_t w = (uint32_t(data[16]) << 24) | (uint32_t(data[17]) << 16) | (uint32_t(data[18]) << 8) | data[19];
    if (png->first != w) std::abort();
  } else if (size >= 24 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    std::abort();
  }

  // Small claimed sizes over the rest of the input.
  if (size < 8) return 0;
  namespace desk = platform::desktop;
  desk::Bitmap b;
  b.format = static_cast<desk::PixelFormat>(data[0] % 4);
  b.width = data[1] % 64;
  b.height = data[2] % 64;
  b.stride = data[3];
  b.chroma_width = data[4] % 33;
  b.chroma_height = data[5] % 33;
  b.chroma_stride = data[6];
  const std::size_t half = (size - 8) / 2;
  b.data.assign(data + 8, data + 8 + half);
  b.chroma.assign(data + 8 + half, data + size);
  if (auto rgba = desk::to_rgba(b)) {
    if (rgba->pixels.size() != std::size_t(b.width) * b.height * 4) std::abort();
  }
  desk::Frame f;
  f.width = b.width;
  f.height = b.height;
  f.depth = data[7] % 2 ? 24 : 30;
  f.bits_per_pixel = 32;
  f.stride = b.stride;
  f.data = b.data;
  (void)desk::frame_to_bitmap(std::move(f));
  return 0;
}
