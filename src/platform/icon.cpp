/*
 * Draws the icon with cairo and converts it to plain byte pixels. draw_app_icon scales one vector
 * drawing to the size asked for, lets draw_cat paint it from back to front, then copies the
 * surface out as straight RGBA. draw_app_icons repeats this for a fixed set of sizes, and
 * argb32_network_order reorders the bytes of a finished image.
 */
#include "platform/icon.h"

#include <cairo.h>

#include <cmath>

namespace platform {

namespace {

// The drawing is laid out on a 256-unit square and scaled to the size.
void draw_cat(cairo_t* cr) {
  // In drawing units: the line is 10 pixels wide at size 256 and 0.625 at size 16.
  const double outline = 10;
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);

  // Ears first, so the head covers their base.
  auto ear = [&](double x1, double y1, double x2, double y2, double x3, double y3) {
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_line_to(cr, x3, y3);
    cairo_close_path(cr);
  };
  for (int side = 0; side < 2; ++side) {
    // The second pass mirrors x about the centre line: 30 becomes 226.
    auto mx = [&](double x) { return side == 0 ? x : 256 - x; };
    ear(mx(30), 128, mx(44), 18, mx(118), 64);
    cairo_set_source_rgb(cr, 0.96, 0.62, 0.24);
    // Preserve keeps the path, so the stroke below outlines the same shape; a plain fill would
    // clear it.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.30, 0.18, 0.08);
    cairo_set_line_width(cr, outline);
    cairo_stroke(cr);
    ear(mx(50), 104, mx(58), 46, mx(98), 72);
    cairo_set_source_rgb(cr, 0.98, 0.70, 0.74);
    cairo_fill(cr);
  }

  // Head.
  cairo_save(cr);
  // The unit circle becomes an ellipse through the scale. The restore comes before the stroke,
  // since a pen under the uneven scale would give an outline of uneven width.
  cairo_translate(cr, 128, 150);
  cairo_scale(cr, 104, 90);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 0.96, 0.62, 0.24);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.30, 0.18, 0.08);
  cairo_set_line_width(cr, outline);
  cairo_stroke(cr);

  // Muzzle.
  cairo_save(cr);
  cairo_translate(cr, 128, 190);
  cairo_scale(cr, 46, 32);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 1.0, 0.93, 0.84);
  cairo_fill(cr);

  // Eyes with a highlight.
  for (double x : {86.0, 170.0}) {
    cairo_save(cr);
    cairo_translate(cr, x, 140);
    cairo_scale(cr, 15, 20);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0.16, 0.10, 0.05);
    cairo_fill(cr);
    // The highlight sits to the right in both eyes, not mirrored, as if lit from one side.
    cairo_arc(cr, x + 5, 132, 5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
  }

  // Nose and mouth.
  cairo_move_to(cr, 116, 172);
  cairo_line_to(cr, 140, 172);
  cairo_line_to(cr, 128, 186);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.90, 0.40, 0.50);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.30, 0.18, 0.08);
  cairo_set_line_width(cr, 6);
  // Both halves of the mouth start at the tip of the nose and share one stroke.
  cairo_move_to(cr, 128, 186);
  cairo_curve_to(cr, 124, 204, 108, 206, 102, 196);
  cairo_move_to(cr, 128, 186);
  cairo_curve_to(cr, 132, 204, 148, 206, 154, 196);
  cairo_stroke(cr);

  // Whiskers.
  cairo_set_line_width(cr, 4);
  // Three whiskers a side that fan out: on the right they start at x 180, y 174, 184 and 194, and
  // end at x 246, y 160, 178 and 196. They keep the brown set for the mouth.
  for (int side = -1; side <= 1; side += 2) {
    for (int i = -1; i <= 1; ++i) {
      cairo_move_to(cr, 128 + side * 52, 184 + i * 10);
      cairo_line_to(cr, 128 + side * 118, 178 + i * 18);
    }
  }
  cairo_stroke(cr);
}

}  // namespace

Image draw_app_icon(int size) {
  Image image;
  // A size of zero or less gives an empty image with zero width and height.
  if (size <= 0) return image;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 256.0, size / 256.0);
  draw_cat(cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(surface);

  image.width = size;
  image.height = size;
  image.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    // Rows are found by stride, which cairo chooses and which may exceed four bytes times the
    // width.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied ARGB in native-endian 32-bit words.
      std::uint32_t p = row[x];
      unsigned a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // Undoes the premultiplication, rounding to nearest: alpha 128 with red 64 gives (16320 +
      // 64) / 128 = 128. Alpha 0 would divide by zero, and 255 needs no change.
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = static_cast<std::uint8_t>(r);
      out[1] = static_cast<std::uint8_t>(g);
      out[2] = static_cast<std::uint8_t>(b);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

std::vector<Image> draw_app_icons() {
  std::vector<Image> icons;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icons.push_back(draw_app_icon(size));
  return icons;
}

std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  // The bound stops before an incomplete last pixel, whose bytes stay zero in the output.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace platform
