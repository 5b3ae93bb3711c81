/*
 * Converts captured pixels to 8-bit RGBA and holds the process-wide choice of backend.
 * frame_to_bitmap turns a raw X11 frame into a Bitmap, fixing byte order and alpha in place;
 * to_rgba turns a Bitmap of any of the four formats into tightly packed rows. Both measure their
 * buffers with plane_fits before reading pixels. The lookup tables are built on first use and
 * constant afterwards, while the replaceable backend pointer is guarded by a mutex.
 */
#include "platform/desktop.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::desktop {

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

// Copying the bytes avoids a cast to a wider pointer, which would need an aligned address; strides
// are not required to be multiples of four.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A half has an exponent bias of 15 and 10 mantissa bits, a float 127 and 23, so the exponent
// gains 112 and the mantissa moves up by 13. 0x3c00 has exponent 15, becomes 127 and gives 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: shift until the leading one is implicit.
      exp = 127 - 15 + 1;
      // For 0x0200 one shift reaches the leading one and exp drops from 113 to 112, which is
      // 2^-15.
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
    }
  } else if (exp == 31) {
    // Infinity and NaN keep an all-ones exponent; a zero mantissa stays infinity and a nonzero one
    // stays NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

uint8_t unit_to_byte(float v) {
  // NaN compares false both ways and ends at 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  // The fraction is cut off, not rounded: 0.5 gives 127.
  return static_cast<uint8_t>(v * 255.0f);
}

// The bounds come before the cast because converting an out-of-range double to uint8_t is
// undefined. The colour formulas do leave the range: luma 255 with Cr 255 gives about 433 for red.
uint8_t clamp_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

// v * 255 / 1023 for every 10-bit v.
const std::array<uint8_t, 1024>& ten_bit_bytes() {
  static const auto table = [] {
    std::array<uint8_t, 1024> t{};
    for (uint32_t v = 0; v < 1024; ++v) t[v] = static_cast<uint8_t>(v * 255 / 1023);
    return t;
  }();
  return table;
}

// The byte of every half float.
const std::array<uint8_t, 65536>& half_bytes() {
  static const auto table = [] {
    std::array<uint8_t, 65536> t{};
    for (uint32_t h = 0; h < 65536; ++h) t[h] = unit_to_byte(half_to_float(static_cast<uint16_t>(h)));
    return t;
  }();
  return table;
}

// The YCbCr formulas by table, Cb' = Cb - 128: red and blue for every
// chroma and luma byte, green's two chroma terms; the same double
// arithmetic as per pixel, so the same bytes.
struct ChromaTables {
  std::array<std::array<uint8_t, 256>, 256> red;   // [Cr][Y]
  std::array<std::array<uint8_t, 256>, 256> blue;  // [Cb][Y]
  std::array<double, 256> green_cb, green_cr;
};
const ChromaTables& chroma_tables() {
  static const auto table = [] {
    // The tables take about 132 KiB, so they are built on the heap and not on the stack of the
    // first caller.
    auto k = std::make_unique<ChromaTables>();
    for (int v = 0; v < 256; ++v) {
      const double d = double(v) - 128.0;
      k->green_cb[v] = 0.344136 * d;
      k->green_cr[v] = 0.714136 * d;
      for (int y = 0; y < 256; ++y) {
        k->red[v][y] = clamp_byte(double(y) + 1.402 * d);
        k->blue[v][y] = clamp_byte(double(y) + 1.772 * d);
      }
    }
    return k;
  }();
  return *table;
}

bool plane_fits(const std::vector<uint8_t>& data, std::size_t stride, uint32_t rows, std::size_t row_bytes) {
  // Returning early also keeps rows - 1 from wrapping when there are no rows.
  if (rows == 0 || row_bytes == 0) return true;
  if (stride < row_bytes) return false;
  // The last row may lack its padding: three rows of 12 bytes at stride 16 need 44 bytes, not 48.
  return data.size() >= stride * (rows - 1) + row_bytes;
}

}  // namespace

std::shared_ptr<Backend> backend() {
  {
    std::lock_guard lock(g_backend_mutex);
    // The caller gets its own reference, so a backend stays alive for it even if set_backend
    // replaces it meanwhile.
    if (g_backend) return g_backend;
  }
  // Reached only when none is set, so the X11 backend is not made while a fake is in place. Once
  // made it is kept for later calls.
  static const std::shared_ptr<Backend> system = x11_backend();
  return system;
}

void set_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(g_backend_mutex);
  // The previous backend may be destroyed here with the mutex held, so its destructor must not
  // call backend() or set_backend().
  g_backend = std::move(backend);
}

std::optional<Key> key_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Key> kNames[] = {
      {"enter", Key::enter}, {"return", Key::enter},         {"tab", Key::tab},       {"escape", Key::escape},
      {"esc", Key::escape},  {"backspace", Key::backspace},  {"delete", Key::forward_delete},
      {"up", Key::up},       {"down", Key::down},            {"left", Key::left},     {"right", Key::right},
      {"space", Key::space}, {"home", Key::home},            {"end", Key::end},       {"pageup", Key::page_up},
      {"pagedown", Key::page_down},
  };
  for (const auto& [n, k] : kNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

Result<core::RgbaImage> to_rgba(const Bitmap& b) {
  core::RgbaImage out;
  out.width = b.width;
  out.height = b.height;
  const std::size_t w = b.width, h = b.height;
  // This is the size in the first plane only; for YCbCr that is one luma byte, and the chroma
  // plane is measured in its own case.
  const std::size_t bytes_per_pixel = b.format == PixelFormat::rgba_half ? 8 : b.format == PixelFormat::ycbcr_biplanar ? 1 : 4;
  if (!plane_fits(b.data, b.stride, b.height, w * bytes_per_pixel)) return fail("bitmap shorter than its size");
  out.pixels = core::pixel_buffer(w * h * 4);
  uint8_t* dst = out.pixels.data();
  switch (b.format) {
    case PixelFormat::bgra8:
      for (std::size_t r = 0; r < h; ++r) {
        const uint8_t* src = b.data.data() + r * b.stride;
        for (std::size_t c = 0; c < w; ++c, src += 4, dst += 4) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
          dst[3] = src[3];
        }
      }
      break;
    case PixelFormat::packed_10_10_10_2: {
      const auto& ten = ten_bit_bytes();
      for (std::size_t r = 0; r < h; ++r) {
        const uint8_t* src = b.data.data() + r * b.stride;
        for (std::size_t c = 0; c < w; ++c, src += 4, dst += 4) {
          const uint32_t v = load32(src);
          dst[0] = ten[(v >> 20) & 0x3ff];
          dst[1] = ten[(v >> 10) & 0x3ff];
          dst[2] = ten[v & 0x3ff];
          // Two alpha bits give 0 to 3, and times 85 they span 0 to 255.
          dst[3] = static_cast<uint8_t>((v >> 30) * 85);
        }
      }
      break;
    }
    case PixelFormat::rgba_half: {
      const auto& half = half_bytes();
      for (std::size_t r = 0; r < h; ++r) {
        const uint8_t* src = b.data.data() + r * b.stride;
        // The four channels already stand in RGBA order, so the row is walked as w * 4 separate
        // values, alpha included.
        for (std::size_t c = 0; c < w * 4; ++c, src += 2) *dst++ = half[load16(src)];
      }
      break;
    }
    case PixelFormat::ycbcr_biplanar: {
      const std::size_t cw = b.chroma_width, ch = b.chroma_height;
      if (w && h && (cw == 0 || ch == 0)) return fail("bitmap without a chroma plane");
      if (!plane_fits(b.chroma, b.chroma_stride, b.chroma_height, cw * 2)) return fail("bitmap shorter than its size");
      // Each column's chroma sample, and each chroma value's products,
      // once per picture: the same double arithmetic as per pixel.
      std::vector<uint32_t> chroma_column(w);
      // Scales the column to the chroma width, then doubles it into a byte offset of a Cb, Cr
      // pair. With w 1920 and cw 960, column 101 takes pair 50 at offset 100.
      for (std::size_t c = 0; c < w; ++c) chroma_column[c] = static_cast<uint32_t>(std::min(cw - 1, c * cw / w) * 2);
      const ChromaTables& k = chroma_tables();
      for (std::size_t r = 0; r < h; ++r) {
        const uint8_t* luma = b.data.data() + r * b.stride;
        const std::size_t cr_row = std::min(ch - 1, r * ch / h);
        const uint8_t* chroma = b.chroma.data() + cr_row * b.chroma_stride;
        for (std::size_t c = 0; c < w; ++c, dst += 4) {
          const uint8_t* sample = chroma + chroma_column[c];
          const uint8_t y = luma[c];
          dst[0] = k.red[sample[1]][y];
          // Green depends on luma and both chroma values, so only its two products come from
          // tables and the sum is clamped per pixel.
          dst[1] = clamp_byte(double(y) - k.green_cb[sample[0]] - k.green_cr[sample[1]]);
          dst[2] = k.blue[sample[0]][y];
          dst[3] = 255;
        }
      }
      break;
    }
  }
  return out;
}

Result<Bitmap> frame_to_bitmap(Frame f) {
  const bool truecolour = f.depth == 24 || f.depth == 32;
  if (f.bits_per_pixel != 32 || !(truecolour || f.depth == 30)) {
    return fail("不支持的像素格式 (depth " + std::to_string(f.depth) + ", bpp " + std::to_string(f.bits_per_pixel) + ")");
  }
  if (!plane_fits(f.data, f.stride, f.height, std::size_t(f.width) * 4)) return fail("frame shorter than its size");
  // True when the server's byte order differs from the host's; each word is then reversed before
  // its bits are set.
  const bool swap = f.msb_first != (std::endian::native == std::endian::big);
  for (std::size_t r = 0; r < f.height; ++r) {
    uint8_t* p = f.data.data() + r * f.stride;
    for (std::size_t c = 0; c < f.width; ++c, p += 4) {
      uint32_t v = load32(p);
      if (swap) v = __builtin_bswap32(v);
      // At depth 24 the top byte carries no colour, so it is set to opaque; depth 32 keeps the
      // alpha it came with.
      if (f.depth == 24) v |= 0xff000000u;
      if (f.depth == 30) v |= 0xc0000000u;
      // BGRA bytes are the little-endian form of an ARGB word.
      if (truecolour && std::endian::native == std::endian::big) v = __builtin_bswap32(v);
      std::memcpy(p, &v, 4);
    }
  }
  Bitmap b;
  b.format = truecolour ? PixelFormat::bgra8 : PixelFormat::packed_10_10_10_2;
  b.width = f.width;
  b.height = f.height;
  b.stride = f.stride;
  // The pixels were edited in place, so the buffer is handed over without a copy and the frame's
  // stride still holds.
  b.data = std::move(f.data);
  return b;
}

}  // namespace platform::desktop
