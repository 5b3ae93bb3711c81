#pragma once
// The image work behind the media store: decoding by content, the Lanczos
// and triangle scaling, the JPEG encoding and the PNG writer of captures
// and drawn pictures. Used by src/media, by the pictures desktop automation
// sends to a model and by the channels' setup images.
// Pure functions on values; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace media::image {

// 8 bits per channel, rows top to bottom, channels interleaved: 1 grey,
// 2 grey and alpha, 3 RGB, 4 RGBA.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

// Whether the bytes begin like a PNG, JPEG, GIF, WebP or BMP file.
bool has_image_signature(std::string_view bytes);

// The width and height a PNG, JPEG, GIF, BMP or WebP file declares in its
// header, read without decoding it; none when the header does not read.
std::optional<std::pair<int, int>> dimensions(std::string_view bytes);

// PNG, JPEG, GIF (first frame), BMP and WebP, told apart by their leading
// bytes; anything else, or data that fails to decode, gives none. Deeper
// channels come out reduced to 8 bits. 8-bit RGB and RGBA PNGs (screen
// captures) take a faster path with the same result.
std::optional<Image> decode(std::string_view bytes);

// The largest size within max_side × max_side with the aspect ratio kept:
// each side times the smaller of max_side/w and max_side/h, rounded, at
// least 1.
std::pair<int, int> fit_within(int width, int height, int max_side);

// Separable Lanczos filter with window 3 (sinc(x)·sinc(x/3) for |x| < 3),
// widened by the scale factor when shrinking; weights that fall outside the
// image are dropped and the rest renormalised. Every channel is filtered
// alike.
Image resize_lanczos3(const Image& src, int width, int height);

// stb's triangle (bilinear) filter to exactly width × height, edges
// clamped, channels filtered alike in linear space.
Image resize_triangle(const Image& src, int width, int height);

// Baseline JPEG at the given quality; an alpha channel is dropped with the
// colour values as stored. None when the encoder fails.
std::optional<std::string> encode_jpeg(const Image& img, int quality);

// PNG of 8-bit RGBA, every row with the Sub filter; "empty image" or
// "image shorter than its size" for a picture it cannot write.
Result<std::string> encode_png(const core::RgbaImage& image);

}  // namespace media::image
