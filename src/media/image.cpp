/*
 * Decodes encoded pictures into interleaved 8-bit pixels, scales them and encodes them as JPEG or
 * PNG. The leading bytes pick the decoder: WebP goes to libwebp, a PNG first to the zlib-based
 * reader, and whatever that reader declines goes to stb with the other formats. Lanczos scaling
 * computes the weights of each axis once, then filters rows before columns through a float buffer.
 * The PNG writer takes its row buffer from core::pixel_buffer and gives it back through
 * core::recycle_pixels whether or not compression succeeds.
 */
#include "media/image.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace media::image {
namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first because substr
// throws when its start lies past the end.
bool is_webp(std::string_view b) { return b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP"; }

// Only formats with a signature go to the decoder: formats without one
// would take arbitrary bytes for an image.
bool has_stb_signature(std::string_view b) {
  // "BM" is only two bytes, so ordinary text can match it too; a match means worth trying, and the
  // decoder still decides.
  return starts(b, "\x89PNG\r\n\x1a\n") || starts(b, "\xff\xd8\xff") || starts(b, "GIF87a") ||
         starts(b, "GIF89a") || starts(b, "BM");
}

std::optional<Image> decode_webp(std::string_view b) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  Image img;
  // Must agree with the decode call below: the copy length is computed from channels, so a
  // mismatch would read past libwebp's buffer or cut the picture short.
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

// 1 at the centre and practically 0 at every other whole number, so resizing to the same size
// gives back the source pixels.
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
  // When shrinking, the window stretches so that every source pixel contributes; when enlarging,
  // it stays at three source pixels to each side.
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
    // Dividing by the sum makes the weights add up to 1, so an evenly coloured area keeps its
    // value even at the borders, where part of the window is cut off.
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    t.max_count = std::max(t.max_count, static_cast<int>(w.size()));
  }
  return t;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Write callback for stb, which delivers the file in pieces; context is the std::string that
// encode_jpeg is filling.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The caller makes sure that at + 4 lies within b. Reading through unsigned char keeps bytes above
// 127 from being sign-extended into the higher ones.
uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// nearest to a + b - c. For 10, 20, 12 the estimate is 18 and the result 20. Ties must go to left,
// then upper, as PNG prescribes, or the decoded bytes differ from what was encoded.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// 8-bit RGB and RGBA without interlacing, the form screen captures take,
// through zlib's inflate (stb's byte-wise one takes several times longer on
// a large capture) and unfiltered in place. None for every other form and
// for data this path cannot read; stb then has the last word.
std::optional<Image> decode_png_rgb8(std::string_view b) {
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, body 13, CRC 4.
  // Past this test the fixed offsets up to 28 are in range.
  if (b.size() < 33 || b.substr(12, 4) != "IHDR" || be32(b, 8) != 13) return std::nullopt;
  const uint32_t width = be32(b, 16), height = be32(b, 20);
  const auto depth = static_cast<unsigned char>(b[24]), colour = static_cast<unsigned char>(b[25]);
  // Colour type 2 is RGB and 6 is RGBA. The last three bytes are compression, filter method and
  // interlacing, where 0 is the only form handled here.
  if (depth != 8 || (colour != 2 && colour != 6) || b[26] != 0 || b[27] != 0 || b[28] != 0) return std::nullopt;
  if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) return std::nullopt;
  const int channels = colour == 6 ? 4 : 3;
  const std::size_t row = std::size_t(width) * channels;
  const std::size_t raw_size = (row + 1) * height;
  // Keeps the size within zlib's 32-bit avail_out and limits what a header alone can make this
  // function allocate.
  if (raw_size > (std::size_t(1) << 31)) return std::nullopt;

  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.channels = channels;
  // Sized for the filtered form, which has one extra filter byte per row; the rows are later
  // compacted in this same buffer and the surplus cut off.
  img.pixels.resize(raw_size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_out = img.pixels.data();
  z.avail_out = static_cast<uInt>(raw_size);
  int rc = Z_OK;
  // Walks the chunks after IHDR; 12 is the size of an empty one (length, type, CRC). A finished
  // stream ends the walk too, since rc is then Z_STREAM_END.
  for (std::size_t at = 33; at + 12 <= b.size() && rc == Z_OK;) {
    const uint32_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    // The loop condition guarantees at + 12 <= b.size(), so the subtraction cannot wrap.
    if (length > b.size() - at - 12) break;
    if (type == "IEND") break;
    // stb gives such pictures an alpha channel.
    if (type == "tRNS") rc = Z_DATA_ERROR;
    // All IDAT bodies form one zlib stream that may be split at any byte, so z carries over from
    // chunk to chunk and only its input is replaced.
    if (type == "IDAT" && rc == Z_OK) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + at + 8));
      z.avail_in = length;
      while (z.avail_in > 0 && rc == Z_OK) rc = inflate(&z, Z_NO_FLUSH);
    }
    at += std::size_t(length) + 12;
  }
  // Both conditions are needed: the stream must have ended, and it must have filled exactly the
  // size the header promises. Otherwise rows would be missing or left as zeros.
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;

  // Row r moves from (row + 1) * r + 1 to row * r: reads stay ahead of writes.
  uint8_t* base = img.pixels.data();
  for (std::size_t r = 0; r < height; ++r) {
    // Has to be read before the row is written: with 6-byte rows, row 1 has its filter byte at
    // offset 7 and is written to offsets 6 to 11, over that byte.
    const uint8_t filter = base[(row + 1) * r];
    const uint8_t* in = base + (row + 1) * r + 1;
    uint8_t* out = base + row * r;
    // The previous row at its final place, already unfiltered, as the filters require. The first
    // row has none, and its upper neighbours count as 0.
    const uint8_t* up = r ? base + row * (r - 1) : nullptr;
    const std::size_t bpp = channels;
    switch (filter) {
      case 0:
        // Source and target overlap, which memcpy does not allow.
        std::memmove(out, in, row);
        break;
      case 1:
        // Adds the same channel of the pixel to the left, bpp bytes back; the first pixel has
        // none. Sums wrap modulo 256 as PNG defines: 250 + 10 gives 4.
        for (std::size_t j = 0; j < row; ++j) out[j] = static_cast<uint8_t>(in[j] + (j >= bpp ? out[j - bpp] : 0));
        break;
      case 2:
        for (std::size_t j = 0; j < row; ++j) out[j] = static_cast<uint8_t>(in[j] + (up ? up[j] : 0));
        break;
      case 3:
        for (std::size_t j = 0; j < row; ++j) {
          const int left = j >= bpp ? out[j - bpp] : 0, above = up ? up[j] : 0;
          // The sum is formed as int so its carry survives the halving: 200 and 100 average to
          // 150.
          out[j] = static_cast<uint8_t>(in[j] + ((left + above) >> 1));
        }
        break;
      case 4:
        for (std::size_t j = 0; j < row; ++j) {
          const int left = j >= bpp ? out[j - bpp] : 0, above = up ? up[j] : 0;
          const int corner = up && j >= bpp ? up[j - bpp] : 0;
          out[j] = static_cast<uint8_t>(in[j] + paeth(left, above, corner));
        }
        break;
      default:
        return std::nullopt;
    }
  }
  // Cuts off the space of the height filter bytes, leaving exactly width * height * channels
  // bytes.
  img.pixels.resize(row * height);
  return img;
}

// PNG chunks: big-endian lengths and a CRC over type and body.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void chunk(std::string& out, const char* type, const std::string& body) {
  put32(out, static_cast<uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool has_image_signature(std::string_view bytes) { return is_webp(bytes) || has_stb_signature(bytes); }

std::optional<std::pair<int, int>> dimensions(std::string_view bytes) {
  int width = 0, height = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height)) return std::nullopt;
    return std::pair{width, height};
  }
  // stb takes the length as an int, so larger input is turned away before the cast could change
  // it.
  if (!has_stb_signature(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                             &height, &channels)) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

std::optional<Image> decode(std::string_view bytes) {
  if (is_webp(bytes)) return decode_webp(bytes);
  if (starts(bytes, "\x89PNG\r\n\x1a\n")) {
    // None here does not mean a broken file: palette, grey, 16-bit and interlaced PNGs also come
    // back empty and go on to stb.
    if (auto fast = decode_png_rgb8(bytes)) return fast;
  }
  if (!has_stb_signature(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  Image img;
  // The final 0 keeps the file's own channel count, so img.channels also describes the returned
  // buffer.
  stbi_uc* out = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                       &img.width, &img.height, &img.channels, 0);
  if (!out) return std::nullopt;
  img.pixels.assign(out, out + static_cast<std::size_t>(img.width) * img.height * img.channels);
  stbi_image_free(out);
  return img;
}

// Both sides must be above 0. 4000 × 3000 within 1920 has the factor 0.48 and gives 1920 × 1440;
// 10000 × 2 would round its height to 0 and gets 1. The factor may exceed 1, so a smaller picture
// is enlarged; callers that only want to shrink must check first.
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
    // Offset of the current position's weights in the flat list. Every row uses the same weights,
    // so it starts again at 0 for each.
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
  // The vertical pass adds up whole weighted rows instead of walking down columns, which reads mid
  // in memory order.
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
  // A stride of 0 tells stb that rows follow each other without padding, as Image stores them.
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

Result<std::string> encode_png(const core::RgbaImage& img) {
  if (img.width == 0 || img.height == 0) return fail("empty image");
  const std::size_t row = std::size_t(img.width) * 4;
  if (img.pixels.size() < row * img.height) return fail("image shorter than its size");
  // Each row with the Sub filter: screens are runs of equal pixels. The
  // filtered rows go into a kept buffer, as pictures do.
  std::vector<uint8_t> raw = core::pixel_buffer((row + 1) * img.height);
  for (std::size_t r = 0; r < img.height; ++r) {
    uint8_t* out = raw.data() + r * (row + 1);
    const uint8_t* in = img.pixels.data() + r * row;
    // Filter type 1 is Sub. The first pixel has no left neighbour and is stored as it is.
    out[0] = 1;
    std::memcpy(out + 1, in, 4);
    // Differences are taken from the original bytes, never from filtered ones, and wrap modulo
    // 256: 4 - 250 is stored as 10. Equal neighbours become zeros, which deflate packs well.
    for (std::size_t i = 4; i < row; ++i) out[1 + i] = static_cast<uint8_t>(in[i] - in[i - 4]);
  }
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) {
    core::recycle_pixels(std::move(raw));
    return fail("deflate: cannot start");
  }
  // The output grows as it is written: a screen packs to a small part of
  // deflate's bound, and memory never written is never faulted in.
  std::string packed;
  const std::size_t bound = deflateBound(&z, static_cast<uLong>(raw.size()));
  // A 1920 × 1080 picture has 8,295,480 raw bytes and starts with 518,467 bytes of output; small
  // pictures start with 64 KiB, or with the bound if that is less.
  packed.resize(std::min<std::size_t>(bound, std::max<std::size_t>(raw.size() / 16, 64 * 1024)));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // deflate with Z_FINISH returns Z_OK while it lacks output space, so each round doubles the
    // buffer up to the bound. The pointer is set anew from total_out because resizing may move the
    // string.
    if (z.total_out == packed.size()) packed.resize(std::min(bound, packed.size() * 2));
    z.next_out = reinterpret_cast<Bytef*>(packed.data()) + z.total_out;
    z.avail_out = static_cast<uInt>(packed.size() - z.total_out);
    rc = deflate(&z, Z_FINISH);
  }
  packed.resize(z.total_out);
  deflateEnd(&z);
  // Handed back before rc is checked so that the failure path returns the buffer as well.
  core::recycle_pixels(std::move(raw));
  if (rc != Z_STREAM_END) return fail("deflate failed");

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, img.width);
  put32(header, img.height);
  // The explicit length 5 is needed: without it the string would end at the first zero byte.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace media::image
