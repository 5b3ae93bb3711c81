#pragma once
// The picture that the desktop captures and the PNG writer takes: a plain
// value, so that a module drawing a picture of its own (a channel's robot
// icon) needs neither the desktop nor the media store. Beside it the kept
// picture buffers both of them fill.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

// 8-bit RGBA, rows top to bottom without padding.
struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Big picture buffers are kept for the next capture instead of freed: a
// fresh buffer of a large screen costs more to fault in than converting
// into it. pixel_buffer answers `bytes` bytes, from a kept buffer when one
// is big enough (its contents are whatever it held); recycle_pixels keeps a
// buffer of 1 to 256 MiB once its picture is done with (the two biggest
// given back, for the life of the process). Any thread.
std::vector<uint8_t> pixel_buffer(std::size_t bytes);
void recycle_pixels(std::vector<uint8_t> buffer);

}  // namespace core
