#pragma once
// The desktop platform layer: what the screen-capture service and the input
// simulator offer, whatever serves them. Desktop automation reaches the
// screen and the input devices only through this header.
//
// Three backends stand behind it: X11 (used when a connection to the display
// opens), "not supported" (used otherwise: no access, and every operation
// fails with the reason the display could not be reached) and, in tests, a
// fake one installed with set_backend.
//
// A capture service and an input session are made per call and dropped
// before the caller returns; on X11 each holds a connection of its own, so
// nothing is shared between calls and any thread may make one. One object
// is for one thread at a time. Every operation answers a value or an error
// text; nothing throws on purpose, though a backend may fault, which the
// callers guard against.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace platform::desktop {

// A screen in points of the global coordinate space.
struct ScreenInfo {
  uint32_t id = 0;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  float scale = 1.0f;
  bool operator==(const ScreenInfo&) const = default;
};

// A capturable window. The frame is in points, as the service gives it.
struct WindowInfo {
  uint64_t id = 0;
  std::string title;
  std::string bundle_id;
  double x = 0, y = 0, width = 0, height = 0;
};

enum class PixelFormat {
  bgra8,              // B, G, R, A bytes
  packed_10_10_10_2,  // one native-order 32-bit word: A 30-31, R 20-29, G 10-19, B 0-9
  rgba_half,          // four native-order IEEE half floats
  ycbcr_biplanar,     // a luma plane and an interleaved Cb, Cr plane
};

// A window's pixels as the service delivers them. Rows are `stride` bytes
// apart; for YCbCr `data` is the luma plane and `chroma` the second plane of
// chroma_width × chroma_height byte pairs, rows chroma_stride bytes apart.
struct Bitmap {
  PixelFormat format = PixelFormat::bgra8;
  uint32_t width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<uint8_t> data;
  uint32_t chroma_width = 0, chroma_height = 0;
  std::size_t chroma_stride = 0;
  std::vector<uint8_t> chroma;
};

// The rectangle of one single-window capture, in pixels of the screen.
struct CaptureArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// One frame as it came from the server, before it is read as a bitmap.
struct Frame {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, bits_per_pixel = 0;
  bool msb_first = false;  // the server's image byte order
  std::size_t stride = 0;
  std::vector<uint8_t> data;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual bool has_access() = 0;
  // Asks once more; true when access is granted now.
  virtual bool request_access() = 0;
  // The primary screen first.
  virtual Result<std::vector<ScreenInfo>> screens() = 0;
  virtual Result<core::RgbaImage> capture_screen(const ScreenInfo& screen) = 0;
  virtual Result<std::vector<WindowInfo>> windows() = 0;
  // The name of the window's application; may fault on a window that went.
  virtual Result<std::string> application_name(const WindowInfo& window) = 0;
  virtual Result<CaptureArea> configure(const WindowInfo& window) = 0;
  virtual Result<Frame> take_frame(const CaptureArea& area) = 0;
  virtual Result<Bitmap> bitmap(Frame frame) = 0;
};

// The keys a session can press by name.
enum class Key { enter, tab, escape, backspace, forward_delete, up, down, left, right, space, home, end, page_up, page_down };

// The key of a lower-case name: "enter"/"return", "tab", "escape"/"esc",
// "backspace", "delete", "up", "down", "left", "right", "space", "home",
// "end", "pageup", "pagedown".
std::optional<Key> key_named(std::string_view name);

class InputSession {
 public:
  virtual ~InputSession() = default;
  // An absolute point of the screen; the server keeps the pointer on it.
  virtual Status move_to(int32_t x, int32_t y) = 0;
  // Press and release of the left button where the pointer is.
  virtual Status click_left() = 0;
  // Enters the characters themselves, whatever the keyboard layout.
  virtual Status type_text(std::string_view text) = 0;
  virtual Status press_key(Key key) = 0;
  virtual Result<std::pair<int32_t, int32_t>> pointer() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A fresh service; one that cannot reach the screen says so in its errors.
  virtual std::unique_ptr<ScreenCapture> open_capture() = 0;
  virtual Result<std::unique_ptr<InputSession>> open_input() = 0;
};

// The backend in use: the one set, else the system's (X11 on $DISPLAY, or
// "not supported" where that display does not open).
std::shared_ptr<Backend> backend();
// Tests put a fake in place; nullptr goes back to the system's.
void set_backend(std::shared_ptr<Backend> backend);

// X11 on the display named (DISPLAY when none is given). Where that display
// does not open, the service is the "not supported" one: no access, and
// every operation fails with the reason ("no X display (DISPLAY is not
// set)", "cannot open the X display :N").
std::shared_ptr<Backend> x11_backend(std::optional<std::string> display = std::nullopt);
// How long key codes borrowed for characters keep them after the last press
// before they change again (clients read the symbol when they handle the
// event): this much (default 100 ms) and 10 ms per press made with them.
void set_remap_settle(std::chrono::milliseconds settle);

// ---- Pixel conversions -------------------------------------------------

// The bitmap as 8-bit RGBA; an error for a bitmap whose planes are shorter
// than its sizes and strides say. The pixels go into a buffer kept from an
// earlier picture when one is big enough (see core::recycle_pixels).
Result<core::RgbaImage> to_rgba(const Bitmap& bitmap);

// The X11 frame as a bitmap: depth 24 or 32 as BGRA (24 with opaque alpha),
// depth 30 as 10-10-10-2 (opaque), both in host order; otherwise
// "不支持的像素格式 (depth D, bpp B)".
Result<Bitmap> frame_to_bitmap(Frame frame);

}  // namespace platform::desktop
