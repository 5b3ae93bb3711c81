// The X11 backend of the desktop layer, on xcb. xcb hands protocol errors
// back with each reply, so no process-wide error handler is installed: the
// GTK shell in the same process keeps its own.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/text.h"
#include "core/tunable.h"
#include "platform/desktop.h"

namespace platform::desktop {

namespace {

// Shared by the whole process and changed through set_remap_settle. settle() reads it at each
// call, so a new value counts from the next wait on, in open sessions too.
const core::Tunable<std::chrono::milliseconds> remap_settle_setting{std::chrono::milliseconds(100)};
// Each press of a borrowed key code adds this much: a client reads the map
// again for it.
constexpr std::chrono::milliseconds kSettlePerPress{10};

// xcb allocates replies and errors with malloc, so they must go back through free, not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter<T>>;

// Gives text such as "BadWindow (X error 3, request 20)". Codes 1 to 17 belong to the core
// protocol and index the table directly; extensions number their errors from higher up, so those
// read "X error". The caller still owns e and frees it.
std::string x_error_text(const xcb_generic_error_t* e) {
  static constexpr const char* kNames[] = {"",         "BadRequest", "BadValue",  "BadWindow",         "BadPixmap",
                                           "BadAtom",  "BadCursor",  "BadFont",   "BadMatch",          "BadDrawable",
                                           "BadAccess", "BadAlloc",  "BadColor",  "BadGC",             "BadIDChoice",
                                           "BadName",  "BadLength",  "BadImplementation"};
  const unsigned code = e->error_code;
  std::string name = code < std::size(kNames) ? kNames[code] : "X error";
  return name + " (X error " + std::to_string(code) + ", request " + std::to_string(e->major_code) + ")";
}

// A connection of its own, closed when the object goes.
class Connection {
 public:
  // Without a display argument the DISPLAY variable decides, and an empty name is refused in both
  // cases. The failure paths after xcb_connect disconnect by hand, because no Connection exists
  // yet whose destructor would do it.
  static Result<std::unique_ptr<Connection>> open(const std::optional<std::string>& display) {
    const char* name = display ? display->c_str() : std::getenv("DISPLAY");
    if (!name || !*name) return fail("no X display (DISPLAY is not set)");
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name, &screen_number);
    // xcb_connect hands back an object even when it fails, so the failure has to be asked for, and
    // the object still has to be released.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return fail(std::string("cannot open the X display ") + name);
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // The number comes from the part after the dot: ":0.1" gives 1, so the iterator takes one
    // step. If rem runs out first, the display has fewer screens than the name asks for.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(c);
      return fail(std::string("the X display ") + name + " has no such screen");
    }
    // The screen pointer lies inside the setup data that the connection owns. It is valid until
    // xcb_disconnect and must not be freed by itself.
    return std::unique_ptr<Connection>(new Connection(c, it.data));
  }
  ~Connection() { xcb_disconnect(c_); }

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t& screen() const { return *screen_; }
  const xcb_setup_t& setup() const { return *xcb_get_setup(c_); }

  // The server went away: every later request fails with this.
  Status alive() const {
    if (xcb_connection_has_error(c_)) return fail("the X server closed the connection");
    return {};
  }

  // The reply, the X error's text, or why no reply came.
  template <class R>
  Result<Owned<R>> reply(R* r, xcb_generic_error_t* e) const {
    // Takes over both pointers, so callers free neither. The error's text is built before the
    // error is freed. With neither a reply nor an error the connection is the likely cause, so
    // alive() is asked for the reason first.
    Owned<R> owned(r);
    if (e) {
      std::string text = x_error_text(e);
      std::free(e);
      return fail(text);
    }
    if (!owned) return fail(alive() ? "no reply from the X server" : alive().error());
    return owned;
  }

  // Each name costs one round trip per connection and is then served from the map. The 0 tells the
  // server to create an atom that does not exist yet, so a name no client has used still gets one.
  xcb_atom_t atom(const char* name) {
    auto found = atoms_.find(name);
    if (found != atoms_.end()) return found->second;
    Owned<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    atoms_[name] = a;
    return a;
  }

  // The whole property; none when the window lacks it, an error when the
  // window is gone.
  Result<std::optional<std::string>> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_ANY) {
    xcb_generic_error_t* e = nullptr;
    // The length counts units of four bytes, so 1u << 24 allows up to 64 MiB and one request is
    // enough.
    auto got = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 1u << 24), &e), e);
    if (!got) return fail(got.error());
    const auto& r = *got;
    // Type none means the window has no such property. If the property has another type than the
    // one asked for, the server names the real type but sends no bytes, so the caller gets an
    // empty string, not nullopt.
    if (r->type == XCB_ATOM_NONE) return std::optional<std::string>{};
    const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::optional<std::string>(std::string(v, v + xcb_get_property_value_length(r.get())));
  }

  // Reads a rectangle of the root window in the server's own pixel layout and notes that layout in
  // the frame. The rectangle must lie inside the root, or the server answers with BadMatch;
  // configure() clips a window's area to meet this.
  Result<Frame> get_image(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    xcb_generic_error_t* e = nullptr;
    auto got = reply(xcb_get_image_reply(c_,
                                         xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<int16_t>(x),
                                                       static_cast<int16_t>(y), static_cast<uint16_t>(w),
                                                       static_cast<uint16_t>(h), ~0u),
                                         &e),
                     e);
    if (!got) return fail(got.error());
    const auto& r = *got;
    Frame f;
    f.width = w;
    f.height = h;
    f.depth = r->depth;
    f.msb_first = setup().image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    uint8_t pad = 32;
    // The reply tells the depth but not how pixels are stored. That comes from the format list in
    // the setup: depth 24, for example, commonly takes 32 bits per pixel.
    for (auto it = xcb_setup_pixmap_formats_iterator(&setup()); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == r->depth) {
        f.bits_per_pixel = it.data->bits_per_pixel;
        pad = it.data->scanline_pad;
      }
    }
    if (f.bits_per_pixel == 0) return fail("no pixmap format for depth " + std::to_string(r->depth));
    const std::size_t bits = std::size_t(w) * f.bits_per_pixel;
    // Rows are padded up to a whole scanline unit. Five pixels of 24 bits make 120 bits; with a
    // pad of 32 this gives (120 + 31) / 32 * 32 = 128 bits, a stride of 16 bytes.
    f.stride = (bits + pad - 1) / pad * pad / 8;
    const uint8_t* data = xcb_get_image_data(r.get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
    f.data = core::pixel_buffer(length);
    if (length > 0) std::memcpy(f.data.data(), data, length);
    return f;
  }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::map<std::string, xcb_atom_t> atoms_;
};

// WM_CLASS holds the instance, a NUL, the class and a NUL.
std::pair<std::string, std::string> split_class(const std::string& v) {
  // "xterm\0XTerm\0" gives {"xterm", "XTerm"}. Without a NUL the whole value is the instance and
  // the class is empty; what follows the second NUL is cut off.
  const std::size_t nul = v.find('\0');
  if (nul == std::string::npos) return {v, ""};
  std::string cls = v.substr(nul + 1);
  if (const std::size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
  return {v.substr(0, nul), cls};
}

// Connects on first use and then keeps that connection. The methods that talk to the server begin
// with connect() and report open_error_ when it fails; conn_ is null until an attempt succeeds.
class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(std::optional<std::string> display) : display_(std::move(display)) {}

  // Access here means that the display can be opened. There is no permission to ask the user for,
  // so request_access does the same.
  bool has_access() override { return connect(); }
  bool request_access() override { return connect(); }

  Result<std::vector<ScreenInfo>> screens() override {
    if (!connect()) return fail(open_error_);
    xcb_connection_t* c = conn_->get();
    std::vector<ScreenInfo> out;
    // xcb caches this answer with the connection and keeps owning it, so it stays a raw pointer
    // and is not freed.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
      // Monitor lists came with RandR 1.5. The server answers with the version it will speak, so
      // an older one fails the test below and leaves out empty for the fallback.
      Owned<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
      if (v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5))) {
        Owned<xcb_randr_get_monitors_reply_t> m(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
        if (m) {
          // Puts the primary monitor first and keeps the server's order for the others: A, B
          // (primary), C becomes B, A, C. Without a primary, rest holds them all.
          std::vector<ScreenInfo> rest;
          for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            const auto* mon = it.data;
            ScreenInfo s{mon->name, mon->x, mon->y, mon->width, mon->height, 1.0f};
            (mon->primary && out.empty() ? out : rest).push_back(s);
          }
          out.insert(out.end(), rest.begin(), rest.end());
        }
      }
    }
    if (out.empty()) {
      // The RandR calls above drop their errors, and the screen size below is stored on this side.
      // Without this check a dead server would still yield a screen.
      if (auto alive = conn_->alive(); !alive) return fail(alive.error());
      const auto& s = conn_->screen();
      out.push_back({0, 0, 0, s.width_in_pixels, s.height_in_pixels, 1.0f});
    }
    return out;
  }

  Result<core::RgbaImage> capture_screen(const ScreenInfo& screen) override {
    if (!connect()) return fail(open_error_);
    auto frame = conn_->get_image(screen.x, screen.y, screen.width, screen.height);
    if (!frame) return fail(frame.error());
    auto bitmap = frame_to_bitmap(std::move(*frame));
    if (!bitmap) return fail(bitmap.error());
    auto rgba = to_rgba(*bitmap);
    // The buffer may be handed back only here, after to_rgba has read the pixels from it.
    core::recycle_pixels(std::move(bitmap->data));
    return rgba;
  }

  // Takes the window manager's client list when the root window has one, and otherwise the root's
  // direct children. The second source also holds helper windows, so managed decides which extra
  // filters apply in the loop.
  Result<std::vector<WindowInfo>> windows() override {
    if (!connect()) return fail(open_error_);
    xcb_connection_t* c = conn_->get();
    std::vector<xcb_window_t> ids;
    auto clients = conn_->property(conn_->root(), conn_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!clients) return fail(clients.error());
    const bool managed = clients->has_value();
    if (managed) {
      const std::string& v = **clients;
      // The property is a packed array of 32-bit window ids held in a string. Copying it avoids
      // reading ids through a pointer that may not be aligned for them.
      ids.resize(v.size() / 4);
      if (!ids.empty()) std::memcpy(ids.data(), v.data(), ids.size() * 4);
    } else {
      xcb_generic_error_t* e = nullptr;
      auto got = conn_->reply(xcb_query_tree_reply(c, xcb_query_tree(c, conn_->root()), &e), e);
      if (!got) return fail(got.error());
      const auto& tree = *got;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      ids.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    std::vector<WindowInfo> out;
    for (xcb_window_t id : ids) {
      // A window that goes while it is read is left out.
      if (!managed) {
        Owned<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
        // The root's children include windows that are not shown. The client list is taken as it
        // is, so a minimized window stays in it.
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      }
      auto cls = conn_->property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
      auto net_name = conn_->property(id, conn_->atom("_NET_WM_NAME"), conn_->atom("UTF8_STRING"));
      auto wm_name = conn_->property(id, XCB_ATOM_WM_NAME);
      // An error here means the window went away, which differs from a property it lacks: that is
      // a value holding nullopt and passes this test.
      if (!cls || !net_name || !wm_name) continue;
      if (!managed && !cls->has_value() && !net_name->has_value() && !wm_name->has_value()) continue;
      WindowInfo w;
      w.id = id;
      // The UTF-8 title wins over the older WM_NAME, whose encoding is not checked, so the text is
      // sanitized either way.
      w.title = core::utf8_sanitize(net_name->has_value() ? **net_name : wm_name->value_or(""));
      w.bundle_id = core::utf8_sanitize(split_class(cls->value_or("")).second);
      Owned<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
      // The geometry's own x and y are relative to the parent, which under a window manager is
      // often a frame. Translating the window's corner (0, 0) to the root gives its place on the
      // screen.
      Owned<xcb_translate_coordinates_reply_t> t(
          xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, conn_->root(), 0, 0), nullptr));
      if (!g || !t) continue;
      w.x = t->dst_x;
      w.y = t->dst_y;
      w.width = g->width;
      w.height = g->height;
      out.push_back(std::move(w));
    }
    // When the connection breaks, each remaining window looks as if it had gone. This check keeps
    // a short or empty list from passing for the real one.
    if (auto alive = conn_->alive(); !alive) return fail(alive.error());
    return out;
  }

  // Gives the first half of WM_CLASS, the instance; windows() stores the second half, the class,
  // in bundle_id. A window without the property gives an empty name.
  Result<std::string> application_name(const WindowInfo& window) override {
    if (!connect()) return fail(open_error_);
    auto cls = conn_->property(static_cast<xcb_window_t>(window.id), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!cls) return fail(cls.error());
    return core::utf8_sanitize(split_class(cls->value_or("")).first);
  }

  // Clips the window to the root window. At x = -50 and width 200 on a root 1920 wide, x0 is 0 and
  // x1 is 150, so 150 columns remain. The sums are made in 64 bits so that a large position plus a
  // size cannot wrap.
  Result<CaptureArea> configure(const WindowInfo& window) override {
    if (!connect()) return fail(open_error_);
    const int64_t rw = conn_->screen().width_in_pixels, rh = conn_->screen().height_in_pixels;
    const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(window.x));
    const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(window.y));
    const int64_t x1 = std::min<int64_t>(rw, static_cast<int64_t>(window.x) + static_cast<int64_t>(window.width));
    const int64_t y1 = std::min<int64_t>(rh, static_cast<int64_t>(window.y) + static_cast<int64_t>(window.height));
    if (x1 <= x0 || y1 <= y0) return fail("窗口不在屏幕上");
    return CaptureArea{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<uint32_t>(x1 - x0),
                       static_cast<uint32_t>(y1 - y0)};
  }

  // Reads the area from the root, not from the window, so the frame shows what is on the screen
  // there, other windows on top included.
  Result<Frame> take_frame(const CaptureArea& area) override {
    if (!connect()) return fail(open_error_);
    return conn_->get_image(area.x, area.y, area.width, area.height);
  }

  Result<Bitmap> bitmap(Frame frame) override { return frame_to_bitmap(std::move(frame)); }

 private:
  // A failed attempt leaves conn_ null, so the next call tries again and overwrites the stored
  // error.
  bool connect() {
    if (conn_) return true;
    auto c = Connection::open(display_);
    if (!c) {
      open_error_ = c.error();
      return false;
    }
    conn_ = std::move(*c);
    return true;
  }

  std::optional<std::string> display_;
  std::unique_ptr<Connection> conn_;
  std::string open_error_;
};

// ---- Input ---------------------------------------------------------------

constexpr uint32_t kNoSymbol = 0;
// The left Shift key. load_map looks for no other, so a map with just a right Shift key counts as
// having none.
constexpr uint32_t kShiftL = 0xffe1;

// Printable Latin-1 characters have their own code as keysym: U+00E9 is 0xe9. The rest use the
// Unicode range, so U+20AC becomes 0x010020ac. Both line ends map to Return, so "\r\n" presses it
// twice.
uint32_t keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') return 0xff0d;  // Return
  if (c == U'\t') return 0xff09;                // Tab
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  return 0x01000000u + static_cast<uint32_t>(c);
}

uint32_t keysym_of(Key k) {
  switch (k) {
    case Key::enter: return 0xff0d;
    case Key::tab: return 0xff09;
    case Key::escape: return 0xff1b;
    case Key::backspace: return 0xff08;
    case Key::forward_delete: return 0xffff;
    case Key::up: return 0xff52;
    case Key::down: return 0xff54;
    case Key::left: return 0xff51;
    case Key::right: return 0xff53;
    case Key::space: return 0x20;
    case Key::home: return 0xff50;
    case Key::end: return 0xff57;
    case Key::page_up: return 0xff55;
    case Key::page_down: return 0xff56;
  }
  return kNoSymbol;
}

// Types through keys the layout already has and borrows key codes without symbols for other
// characters. map_ stays as it was first read; used_ tells how many codes at the front of spares_
// must be emptied again. The keyboard map is shared by all clients of the server, so a borrowed
// code must not stay filled.
class XTestSession final : public InputSession {
 public:
  explicit XTestSession(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // Detail 0 makes the motion absolute, measured from the root's corner.
  Status move_to(int32_t x, int32_t y) override {
    return fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), "XTest motion");
  }

  Status click_left() override {
    // Button 1 is the left one. Button events take place where the pointer is, so a caller moves
    // it first and the zeros here are not a position.
    if (auto s = fake(XCB_BUTTON_PRESS, 1, 0, 0, "XTest button"); !s) return s;
    return fake(XCB_BUTTON_RELEASE, 1, 0, 0, "XTest button");
  }

  Status press_key(Key key) override {
    if (auto s = load_map(); !s) return s;
    const uint32_t sym = keysym_of(key);
    // Looks at the unshifted symbol alone, so the key found needs no modifier.
    for (std::size_t i = 0; i < codes_; ++i) {
      if (sym_at(i, 0) == sym) return tap(static_cast<xcb_keycode_t>(min_ + i), false);
    }
    return fail("no key code carries the keysym " + std::to_string(sym));
  }

  Status type_text(std::string_view text) override {
    if (text.empty()) return {};
    if (auto s = load_map(); !s) return s;
    // The whole text is decoded up front, because building a batch looks ahead past the character
    // being typed.
    std::vector<uint32_t> syms;
    for (std::size_t i = 0; i < text.size();) {
      auto [c, n] = core::utf8_decode(text, i);
      i += n;
      syms.push_back(keysym_of(c));
    }
    Status result;
    // With two spares and keys for a and b, "a€b→✓" takes two rounds. The first maps € and →,
    // stops at ✓ and presses four characters; the second empties the spares, waits, and maps ✓ to
    // the first spare.
    for (std::size_t i = 0; i < syms.size() && result;) {
      // The characters up to the next one that needs a spare key code when
      // every spare is taken: their keys are mapped before any is pressed,
      // so a client reads one map for all of them.
      std::size_t end = i;
      std::map<uint32_t, xcb_keycode_t> batch;
      for (; end < syms.size(); ++end) {
        // A repeated character shares the spare it already has, and one on a real key takes none,
        // so neither ends the batch.
        if (carried(syms[end]) || batch.count(syms[end])) continue;
        if (batch.size() == spares_.size()) break;
        batch[syms[end]] = 0;
      }
      if (!batch.empty() && spares_.empty()) return fail("no free key code to enter the character with");
      if (!batch.empty() && used_ > 0) {
        // The spares carry the last batch's characters: let the clients
        // read them, then empty the spares before they get new ones (a
        // client that sees a key go from one symbol straight to another
        // keeps the first).
        if (auto s = restore(); !s) return s;
        settle();
      }
      std::size_t next = 0;
      std::vector<uint32_t> run_syms;
      // The batch is walked in keysym order, not text order. run_syms grows in step with next, so
      // its nth symbol belongs to the nth spare, which is the pairing remap_spares relies on.
      for (auto& [sym, code] : batch) {
        code = spares_[next++];
        run_syms.push_back(sym);
      }
      if (auto s = remap_spares(run_syms); !s) return s;
      // A round without borrowed characters has next at 0; the maximum keeps the count of an
      // earlier round whose spares are still filled.
      used_ = std::max(used_, next);
      for (; i < end && result; ++i) {
        if (auto found = batch.find(syms[i]); found != batch.end()) {
          ++borrowed_presses_;
          result = tap(found->second, false);
        } else {
          result = type_carried(syms[i]);
        }
      }
    }
    // Runs after a failed press as well, so the spares are emptied either way. The first failure
    // is the one reported.
    if (auto s = restore(); result && !s) result = s;
    return result;
  }

  Result<std::pair<int32_t, int32_t>> pointer() override {
    xcb_connection_t* c = conn_->get();
    xcb_generic_error_t* e = nullptr;
    auto got = conn_->reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), &e), e);
    if (!got) return fail(got.error());
    const auto& r = *got;
    // The coordinates are measured on the root the pointer is on, so on another screen they would
    // not fit this one.
    if (!r->same_screen) return fail("the pointer is on another screen");
    return std::pair<int32_t, int32_t>{r->root_x, r->root_y};
  }

  // Does nothing when no spare is in use. The body runs before conn_ is destroyed, so the
  // connection is still there for the requests.
  ~XTestSession() override { (void)restore(); }

 private:
  Status check(xcb_void_cookie_t cookie, const char* what) {
    // Waits until the server has handled this very request, so an error is reported by the call
    // that caused it. A null result can also mean a broken connection, which is why alive() has
    // the last word.
    if (xcb_generic_error_t* e = xcb_request_check(conn_->get(), cookie)) {
      std::string text = what;
      text += ": ";
      text += x_error_text(e);
      std::free(e);
      return fail(text);
    }
    return conn_->alive();
  }

  Status fake(uint8_t type, uint8_t detail, int16_t x, int16_t y, const char* what) {
    return check(xcb_test_fake_input_checked(conn_->get(), type, detail, XCB_CURRENT_TIME, conn_->root(), x, y, 0), what);
  }

  // Reads the map once per session and sorts out two things from it: the Shift key and the spare
  // codes. press_key and type_text call it before they look at a key.
  Status load_map() {
    if (!map_.empty()) return {};
    xcb_connection_t* c = conn_->get();
    min_ = conn_->setup().min_keycode;
    // Both ends count: codes 8 to 255 make 248. Codes below 8 are reserved by the protocol, so the
    // count fits the 8-bit field of the request.
    codes_ = std::size_t(conn_->setup().max_keycode) - min_ + 1;
    xcb_generic_error_t* e = nullptr;
    Owned<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(min_), static_cast<uint8_t>(codes_)), &e));
    if (e) {
      std::string text = "cannot read the keyboard mapping: " + x_error_text(e);
      std::free(e);
      return fail(text);
    }
    if (!r) return fail("cannot read the keyboard mapping");
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    if (per_ == 0 || map_.size() < codes_ * per_) return fail("cannot read the keyboard mapping");
    for (std::size_t i = 0; i < codes_; ++i) {
      if (per_ > 0 && sym_at(i, 0) == kShiftL && !shift_) shift_ = static_cast<xcb_keycode_t>(min_ + i);
      bool empty = true;
      for (std::size_t j = 0; j < per_; ++j) empty = empty && sym_at(i, j) == kNoSymbol;
      // A code is spare when it has no symbol at any level. The scan goes upwards, so spares_ is
      // in ascending order, and remap_spares uses this to find neighbours.
      if (empty) spares_.push_back(static_cast<xcb_keycode_t>(min_ + i));
    }
    return {};
  }

  // The index is the key code minus min_, not the code itself. A level the map lacks reads as no
  // symbol, so a map with one level per key needs no special case.
  uint32_t sym_at(std::size_t index, std::size_t level) const { return level < per_ ? map_[index * per_ + level] : 0; }

  Status key(xcb_keycode_t code, bool down) {
    return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, 0, 0, "XTest key");
  }

  Status tap(xcb_keycode_t code, bool shifted) {
    if (shifted && !shift_) return fail("no Shift key to enter the character with");
    if (shifted) {
      if (auto s = key(shift_, true); !s) return s;
    }
    Status s = key(code, true);
    if (s) s = key(code, false);
    if (shifted) {
      // Shift is released even if the key failed, since a Shift left down would change what the
      // user types next. The earlier failure is kept.
      auto up = key(shift_, false);
      if (s) s = up;
    }
    return s;
  }

  // The server has every request so far once a reply comes back.
  Status round_trip() {
    xcb_connection_t* c = conn_->get();
    Owned<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!r) return fail(conn_->alive() ? "no reply from the X server" : conn_->alive().error());
    return {};
  }

  // Clients read a key's symbol when they handle its event, so a remapped
  // key is given time before it changes again.
  void settle() {
    // With the default of 100 ms and five borrowed presses this sleeps 150 ms. The counter then
    // starts again, so presses already waited for are not counted twice.
    std::this_thread::sleep_for(remap_settle_setting.get() + borrowed_presses_ * kSettlePerPress);
    borrowed_presses_ = 0;
  }

  // Whether a key of the map gives the symbol, unshifted or with Shift.
  bool carried(uint32_t sym) const {
    // Asks the map as first read, so a symbol lent to a spare does not count. A shifted symbol
    // counts only when there is a Shift key to hold, the same rule type_carried applies.
    for (std::size_t i = 0; i < codes_; ++i) {
      if (sym_at(i, 0) == sym || (sym_at(i, 1) == sym && shift_)) return true;
    }
    return false;
  }

  // Searches all unshifted symbols before the shifted ones, so Shift is not pressed for a symbol
  // that some key gives without it.
  Status type_carried(uint32_t sym) {
    for (std::size_t i = 0; i < codes_; ++i) {
      if (sym_at(i, 0) == sym) return tap(static_cast<xcb_keycode_t>(min_ + i), false);
    }
    for (std::size_t i = 0; i < codes_; ++i) {
      if (sym_at(i, 1) == sym && shift_) return tap(static_cast<xcb_keycode_t>(min_ + i), true);
    }
    return fail("no key code carries the keysym " + std::to_string(sym));
  }

  // The first spares get these symbols, in one request per run of
  // consecutive key codes: every request makes each client read the whole
  // map again.
  Status remap_spares(const std::vector<uint32_t>& syms) {
    // Needs no more symbols than there are spares. With spares 97, 98 and 120, three symbols take
    // two requests: one for 97 and 98, one for 120.
    for (std::size_t i = 0; i < syms.size();) {
      std::size_t end = i + 1;
      while (end < syms.size() && spares_[end] == spares_[end - 1] + 1) ++end;
      // Starts with all levels empty. A row for kNoSymbol stays that way, which is how restore()
      // uses this same method to clear the spares.
      std::vector<xcb_keysym_t> block((end - i) * per_, kNoSymbol);
      for (std::size_t k = i; k < end; ++k) {
        if (syms[k] == kNoSymbol) continue;
        block[(k - i) * per_] = syms[k];
        // The symbol also goes on the shifted level, so a Shift key held down does not change the
        // character.
        if (per_ > 1) block[(k - i) * per_ + 1] = syms[k];
      }
      if (auto s = check(xcb_change_keyboard_mapping_checked(conn_->get(), static_cast<uint8_t>(end - i), spares_[i],
                                                             static_cast<uint8_t>(per_), block.data()),
                         "remapping key codes");
          !s)
        return s;
      i = end;
    }
    return {};
  }

  // The order matters: the server must have all presses, then clients get time to look up their
  // symbols, and only then are the keys emptied. Emptied sooner, a slow client would find no
  // symbol for a press. The last round trip makes sure the server has the cleared map.
  Status restore() {
    if (used_ == 0) return {};
    Status s = round_trip();
    settle();
    if (auto r = remap_spares(std::vector<uint32_t>(used_, kNoSymbol)); s && !r) s = r;
    if (auto r = round_trip(); s && !r) s = r;
    // Reset after a failure too, so the destructor does not repeat the wait and the requests.
    used_ = 0;
    return s;
  }

  std::unique_ptr<Connection> conn_;
  std::vector<xcb_keysym_t> map_;
  std::size_t min_ = 0, codes_ = 0, per_ = 0;
  xcb_keycode_t shift_ = 0;
  std::vector<xcb_keycode_t> spares_;
  std::size_t used_ = 0;  // spares remapped from the front of the list
  std::size_t borrowed_presses_ = 0;
};

// Holds nothing but the display name. Captures and input sessions each open a connection of their
// own, so they share no state and may outlive the backend.
class X11Backend final : public Backend {
 public:
  explicit X11Backend(std::optional<std::string> display) : display_(std::move(display)) {}

  std::unique_ptr<ScreenCapture> open_capture() override { return std::make_unique<X11Capture>(display_); }

  // Connects at once, unlike open_capture, so a missing display or XTest extension is reported
  // here and not at the first click.
  Result<std::unique_ptr<InputSession>> open_input() override {
    auto conn = Connection::open(display_);
    if (!conn) return fail(conn.error());
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data((*conn)->get(), &xcb_test_id);
    if (!xtest || !xtest->present) return fail("the X display has no XTest extension");
    return std::unique_ptr<InputSession>(std::make_unique<XTestSession>(std::move(*conn)));
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

// Opens no connection, so a bad display name goes unnoticed until a capture or an input session
// needs it.
std::shared_ptr<Backend> x11_backend(std::optional<std::string> display) {
  return std::make_shared<X11Backend>(std::move(display));
}

void set_remap_settle(std::chrono::milliseconds settle) { remap_settle_setting.set(settle); }

}  // namespace platform::desktop
