#include "media/image.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace media::image {
namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_webp(std::string_view b) { return b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP"; }

// Only formats with a signature go to the decoder: formats without one
// would take arbitrary bytes for an image.
bool has_stb_signature(std::string_view b) {
  return starts(b, "\x89PNG\r\n\x1a\n") || starts(b, "\xff\xd8\xff") || starts(b, "GIF87a") ||
         starts(b, "GIF89a") || starts(b, "BM");
}

std::optional<Image> decode_webp(std::string_view b) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  Image img;
  img.channels = features.has_alpha ? 4 : 3;
  uint8_t* out = features.has_alpha ? WebPDecodeRGBA(data, b.size(), &img.width, &img.height)
                                    : WebPDecodeRGB(data, b.size(), &img.width, &img.height);
  if (!out) return std::nullopt;
  img.pixels.assign(out, out + static_cast<std::size_t>(img.width) * img.height * img.channels);
  WebPFree(out);
  return img;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  if (std::abs(x) >= 3.0) return 0.0;
  return sinc(x) * sinc(x / 3.0);
}

// The source samples and weights of each destination position along one axis.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights per position, in order
  int max_count = 0;
};

Taps taps(int src, int dst) {
  Taps t;
  const double ratio = static_cast<double>(src) / dst;
  const double widen = std::max(ratio, 1.0);
  const double support = 3.0 * widen;
  std::vector<double> w;
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const int left = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int right = std::min(src - 1, static_cast<int>(std::ceil(centre + support)));
    w.clear();
    double sum = 0;
    for (int j = left; j <= right; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / widen);
      w.push_back(v);
      sum += v;
    }
    t.first.push_back(left);
    t.count.push_back(static_cast<int>(w.size()));
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    t.max_count = std::max(t.max_count, static_cast<int>(w.size()));
  }
  return t;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<Image> decode(std::string_view bytes) {
  if (is_webp(bytes)) return decode_webp(bytes);
  if (!has_stb_signature(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  Image img;
  stbi_uc* out = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                       &img.width, &img.height, &img.channels, 0);
  if (!out) return std::nullopt;
  img.pixels.assign(out, out + static_cast<std::size_t>(img.width) * img.height * img.channels);
  stbi_image_free(out);
  return img;
}

std::pair<int, int> fit_within(int width, int height, int max_side) {
  const double factor = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  auto side = [&](int v) { return std::max(1, static_cast<int>(std::lround(v * factor))); };
  return {side(width), side(height)};
}

Image resize_lanczos3(const Image& src, int width, int height) {
  const int c = src.channels;
  // Horizontal pass into floats, then the vertical pass; rounding happens
  // once, at the end.
  const Taps h = taps(src.width, width);
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * c);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.width * c;
    float* out = mid.data() + static_cast<std::size_t>(y) * width * c;
    std::size_t wi = 0;
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < c; ++k) out[x * c + k] = 0;
      for (int t = 0; t < h.count[x]; ++t) {
        const float w = h.weights[wi + t];
        const uint8_t* p = row + static_cast<std::size_t>(h.first[x] + t) * c;
        for (int k = 0; k < c; ++k) out[x * c + k] += w * p[k];
      }
      wi += h.count[x];
    }
  }
  const Taps v = taps(src.height, height);
  Image dst{width, height, c, std::vector<uint8_t>(static_cast<std::size_t>(width) * height * c)};
  std::vector<float> acc(static_cast<std::size_t>(width) * c);
  std::size_t wi = 0;
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int t = 0; t < v.count[y]; ++t) {
      const float w = v.weights[wi + t];
      const float* row = mid.data() + static_cast<std::size_t>(v.first[y] + t) * width * c;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    wi += v.count[y];
    uint8_t* out = dst.pixels.data() + static_cast<std::size_t>(y) * width * c;
    for (std::size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
  }
  return dst;
}

Image resize_triangle(const Image& src, int width, int height) {
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.channels = src.channels;
  dst.pixels.resize(static_cast<std::size_t>(width) * height * src.channels);
  stbir_resize_uint8_generic(src.pixels.data(), src.width, src.height, 0, dst.pixels.data(), width, height, 0,
                             src.channels, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return dst;
}

std::optional<std::string> encode_jpeg(const Image& img, int quality) {
  std::string out;
  if (!stbi_write_jpg_to_func(append_bytes, &out, img.width, img.height, img.channels, img.pixels.data(), quality)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace media::image
