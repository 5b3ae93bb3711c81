// The X11 backend on a private Xvfb with real X clients: xclock to capture,
// xev to receive input, openbox as the window manager, xwininfo to compare
// frames with.
#include <gtest/gtest.h>

#include <xcb/randr.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "local_automation/local_automation.h"
#include "platform/desktop.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"
#include "support/x_clients.h"
#include "support/xvfb.h"

namespace {

namespace la = local_automation;
namespace desk = platform::desktop;
using testing_support::XClient;
using testing_support::Xvfb;

// Width, height and colour depth, as Xvfb takes them.
const std::string kScreen = "1920x1080x24";

// Reads four bytes, so the picture must have four channels and the point must lie inside it.
std::vector<int> pixel(const testing_support::DecodedPicture& img, int x, int y) {
  const uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + x) * img.channels;
  return {p[0], p[1], p[2], p[3]};
}

// An xclock of the blue background at the geometry, with an instance name
// and a title of its own.
std::unique_ptr<XClient> xclock(const Xvfb& x, const std::string& geometry) {
  // Class, instance name and title all differ, so a test can search by each of them. The long
  // update interval keeps the picture still while it is compared.
  auto c = std::make_unique<XClient>(
      x.display(), std::vector<std::string>{"xclock", "-bg", "#336699", "-geometry", geometry, "-name", "towerclock",
                                            "-title", "Tower Time", "-update", "3600"});
  // The process runs before its window exists. Waiting here lets callers capture at once, and a
  // clock that never shows up throws with the state of the client and the server instead of
  // causing a puzzling failure later.
  if (!testing_support::wait_for_window(x.display(), "towerclock")) {
    throw std::runtime_error(std::string("xclock did not map on ") + x.display() +
                             (c->ended() ? " and has ended: " + c->errors() : " and still runs") + "; " + x.state());
  }
  return c;
}

// Swallows what is written to stderr during its scope; the destructor fetches the captured text
// and drops it. GoogleTest allows one stderr capture at a time, so two of these must not be alive
// together.
struct Quiet {
  Quiet() { testing::internal::CaptureStderr(); }
  ~Quiet() { testing::internal::GetCapturedStderr(); }
};

// The parameter says whether openbox runs. A window manager puts a client's window inside a frame
// of its own, so it is no longer a direct child of the root and the search has to look deeper.
class WithAndWithoutAWindowManager : public testing::TestWithParam<bool> {};

TEST_P(WithAndWithoutAWindowManager, XclockIsFoundByClassInstanceAndTitle) {
  // The server is declared first and so is destroyed last, after the clients and the backend that
  // use it.
  Xvfb x(kScreen);
  std::unique_ptr<XClient> wm;
  // The manager must be running before the clock maps, so that the clock is framed from the start.
  if (GetParam()) wm = testing_support::start_openbox(x.display());
  auto clock = xclock(x, "200x150+900+100");
  testing_support::Installed in(desk::x11_backend(x.display()));
  const auto info = testing_support::xwininfo(x.display(), "Tower Time");
  ASSERT_TRUE(info);

  Quiet quiet;
  // Class, instance name and title in turn, in a different case from the window's own.
  for (const char* name : {"xclock", "TOWERCLOCK", "tower time"}) {
    auto got = la::find_and_capture_window(name);
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(got->width, uint32_t(info->width)) << name;
    EXPECT_EQ(got->height, uint32_t(info->height)) << name;
    // xwininfo counts the border in; the frame is the inside.
    EXPECT_EQ(got->window, (la::WindowBounds{info->x + info->border, info->y + info->border, info->width, info->height}))
        << name;
    const auto img = testing_support::decode_base64_png(got->image_base64);
    // The first and the last pixel must both be background. A frame that took in a border or a
    // title bar, or was shifted by a pixel, would show another colour in one of them.
    EXPECT_EQ(pixel(img, 0, 0), (std::vector<int>{0x33, 0x66, 0x99, 255})) << name;
    EXPECT_EQ(pixel(img, img.width - 1, img.height - 1), (std::vector<int>{0x33, 0x66, 0x99, 255})) << name;
  }
  EXPECT_EQ(la::find_and_capture_window("nothing-like-it").error(), "X11 未找到 nothing-like-it 的窗口");
}

INSTANTIATE_TEST_SUITE_P(X11, WithAndWithoutAWindowManager, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "openbox" : "bare"; });

TEST(X11Capture, WindowsPartlyAndWhollyOffTheScreen) {
  Xvfb x(kScreen);
  // The clock begins at 1820 and is 200 wide, so about half of it lies past the right edge at
  // 1920.
  auto half = xclock(x, "200x150+1820+100");
  testing_support::Installed in(desk::x11_backend(x.display()));
  const auto info = testing_support::xwininfo(x.display(), "Tower Time");
  ASSERT_TRUE(info);
  Quiet quiet;
  auto got = la::find_and_capture_window("towerclock");
  ASSERT_TRUE(got) << got.error();
  // Only the visible part is captured: with x at 1820 and a border of 1 that would be 99 pixels.
  // The reported window bounds still give the full width of 200.
  EXPECT_EQ(got->width, uint32_t(1920 - info->x - info->border));
  EXPECT_EQ(got->height, 150u);
  EXPECT_EQ(got->window.width, 200);
  // The first clock has to go before the next starts, because both have the same name and the
  // search could find the old one.
  half.reset();

  auto gone = xclock(x, "200x150+2500+100");
  EXPECT_EQ(la::find_and_capture_window("towerclock").error(), "X11 截图配置失败: 窗口不在屏幕上");
  testing_support::DesktopTools tools;
  tools.rule("osascript", "front window", 0, "2500,100,200,150");
  // The first 24 bytes of a PNG: the signature, then the header chunk up to the width 0xc8 = 200
  // and the height 0x96 = 150. The length is given because the text contains zero bytes and would
  // otherwise end at the first.
  tools.set_shot(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\xc8\0\0\0\x96", 24));
  const auto r = la::capture_app_window_with_bounds("towerclock");
  EXPECT_TRUE(r.shot.success);
  EXPECT_EQ(r.window, (la::WindowBounds{2500, 100, 200, 150}));
  EXPECT_EQ(tools.calls().back()[2], "2500,100,200,150");
}

TEST(X11Capture, Depth30DeliversTenBitsPerChannel) {
  Xvfb x("1920x1080x30");
  auto clock = xclock(x, "200x150+300+300");
  testing_support::Installed in(desk::x11_backend(x.display()));
  Quiet quiet;
  auto got = la::find_and_capture_window("towerclock");
  ASSERT_TRUE(got) << got.error();
  const auto corner = pixel(testing_support::decode_base64_png(got->image_base64), 0, 0);
  // Each channel may be off by one, since the colour goes to ten bits and back: 0x33 is 51,
  // becomes 204, and 204 * 255 / 1023 = 50.85 is cut to 50.
  const int want[4] = {0x33, 0x66, 0x99, 255};
  for (int i = 0; i < 4; ++i) EXPECT_LE(std::abs(corner[i] - want[i]), 1) << i << ": " << corner[i];

  const auto full = la::capture_full_screen();
  ASSERT_TRUE(full.success) << full.error.value_or("");
  EXPECT_EQ(full.width, 1920u);
}

// Two monitors made on a connection that stays open while they are used:
// LEFT, the left half, and RIGHT, the right half and primary. The server
// keeps its own monitor of the whole screen after them.
class Monitors {
 public:
  explicit Monitors(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // The client has to announce the RandR version it speaks, and monitors came with 1.5. The
    // reply is not used, only waited for and freed.
    std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    // The primary monitor is made second, so a listing in the order of creation would not pass for
    // one that puts the primary first.
    add("LEFT", 0, 960, false);
    add("RIGHT", 960, 960, true);
  }
  ~Monitors() { xcb_disconnect(c_); }

 private:
  // Sent by hand: libxcb's own SetMonitor request gets its length wrong
  // from the second call on and the connection closes.
  void add(const char* name, int16_t x, uint16_t w, bool primary) {
    // RandR names a monitor by an atom. The 0 asks the server to create the atom if it does not
    // exist yet.
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom) throw std::runtime_error("the X server went away");
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    std::free(atom);
    info.primary = primary;
    info.x = x;
    info.width = w;
    info.height = 1080;
    // A quarter of the pixels, the same ratio as 270 to 1080, so that both directions have the
    // same density.
    info.width_in_millimeters = w / 4;
    info.height_in_millimeters = 270;
    xcb_randr_set_monitor_request_t request{};
    request.window = root_;
    // xcb_send_request uses the two entries before the pointer it is given, so the request starts
    // at parts[2] and the first two must exist. The monitor lists no outputs, so nothing follows
    // info.
    struct iovec parts[4];
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    xcb_protocol_request_t kind = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // A checked request delivers its error to xcb_request_check, which also waits for the server,
    // so the monitor is in place when add returns.
    const xcb_void_cookie_t cookie = {xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &kind)};
    if (auto* e = xcb_request_check(c_, cookie)) {
      std::free(e);
      throw std::runtime_error(std::string("cannot set the monitor ") + name);
    }
    // The check above also returns null when the connection has broken, so that has to be asked
    // for separately.
    if (xcb_connection_has_error(c_)) throw std::runtime_error(std::string("cannot set the monitor ") + name);
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

TEST(X11Capture, MonitorsByPointAndThePrimaryFirst) {
  Xvfb x(kScreen);
  Monitors monitors(x.display());
  testing_support::Installed in(desk::x11_backend(x.display()));
  auto screens = desk::x11_backend(x.display())->open_capture()->screens();
  ASSERT_TRUE(screens) << screens.error();
  ASSERT_EQ(screens->size(), 3u);
  // The ids are chosen at run time, so each is copied into its expected value and only compared
  // with the other one afterwards.
  EXPECT_EQ((*screens)[0], (desk::ScreenInfo{(*screens)[0].id, 960, 0, 960, 1080, 1.0f}));
  EXPECT_EQ((*screens)[1], (desk::ScreenInfo{(*screens)[1].id, 0, 0, 960, 1080, 1.0f}));
  EXPECT_EQ((*screens)[2].width, 1920u);
  EXPECT_NE((*screens)[0].id, (*screens)[1].id);

  const auto full = la::capture_full_screen();
  ASSERT_TRUE(full.success) << full.error.value_or("");
  // The full-screen capture takes the first screen, here the right half, and not the whole root.
  EXPECT_EQ(full.width, 960u);
  EXPECT_EQ(full.height, 1080u);

  Quiet quiet;
  // 959 is the last column of the left monitor and 960 the first of the right one. Each point also
  // lies in the server's own monitor of 1920, so a width of 960 shows that the smaller ones are
  // tried first.
  const std::pair<int32_t, int32_t> cases[] = {{100, 100}, {959, 5}, {960, 5}, {1919, 1079}};
  const int32_t want_x[] = {0, 0, 960, 960};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = la::capture_screen_at_point(cases[i].first, cases[i].second);
    ASSERT_TRUE(r.shot.success) << r.shot.error.value_or("");
    EXPECT_EQ(r.x, want_x[i]) << cases[i].first;
    EXPECT_EQ(r.width, 960u);
    EXPECT_EQ(r.shot.width, 960u);
  }
}

TEST(X11Capture, ScreenCaptureWithoutMonitorsIsTheRoot) {
  Xvfb x("1280x720x24");
  auto screens = desk::x11_backend(x.display())->open_capture()->screens();
  ASSERT_TRUE(screens);
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0].width, 1280u);
  EXPECT_EQ((*screens)[0].height, 720u);
}

// ---- Input ------------------------------------------------------------------

// xev's KeyPress lines as text: each keysym the lookup gave, back as the
// character it stands for (Shift presses left out).
class Xev {
 public:
  explicit Xev(const Xvfb& x)
      : client_(x.display(), {"xev", "-geometry", "400x300+1000+400"}, {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}) {
    // The first Expose means the window is on the screen; events sent earlier could miss it.
    if (!client_.line_with("Expose event")) throw std::runtime_error("xev did not map");
  }

  // root:(x,y) of the next ButtonPress.
  std::string next_button_press() {
    if (!client_.line_with("ButtonPress event")) return "none";
    auto l = client_.line();
    const auto at = l ? l->find("root:(") : std::string::npos;
    if (at == std::string::npos) return "none";
    // "root:(" has its bracket at offset 5, so the text is cut from there up to and including the
    // closing bracket, as in "(1100,500)".
    return l->substr(at + 5, l->find(')', at) - at - 4);
  }

  // Reads key presses until the given number of characters has arrived. On a timeout or an
  // unexpected line it returns what it has with a marker at the end, so the comparison shows where
  // the typing stopped.
  std::string typed(std::size_t characters) {
    std::string text;
    // The count goes up in the body, because a Shift press takes a line of output but is no
    // character.
    for (std::size_t n = 0; n < characters;) {
      auto press = client_.line_with("KeyPress event", std::chrono::seconds(10));
      if (!press) return text + "<timed out>";
      auto detail = client_.line_with("keysym");
      if (!detail) return text + "<no keysym>";
      const auto at = detail->find("(keysym 0x");
      if (at == std::string::npos) return text + "<" + *detail + ">";
      const uint32_t sym = std::stoul(detail->substr(at + 10), nullptr, 16);
      if (sym == 0xffe1) continue;  // Shift_L
      ++n;
      // Keysyms from 0x01000000 up carry a Unicode code point, so 0x01004e2d is U+4E2D. Latin-1
      // keysyms equal their code points, and Return is turned into the line break it was typed
      // for.
      char32_t c = sym == 0xff0d ? U'\n' : sym >= 0x01000000 ? char32_t(sym - 0x01000000) : char32_t(sym);
      append_utf8(text, c);
    }
    return text;
  }

 private:
  // Encodes code points up to U+FFFF, which covers the characters typed here. U+4E2D becomes the
  // bytes e4 b8 ad.
  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xc0 | (c >> 6));
      s += char(0x80 | (c & 0x3f));
    } else {
      s += char(0xe0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3f));
      s += char(0x80 | (c & 0x3f));
    }
  }
  XClient client_;
};

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so "a中é\n" has 4 characters in
  // 7 bytes.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// `distinct` CJK characters, none on a key, with ASCII words and line
// breaks between every ten of them.
std::string keyless_text(std::size_t distinct) {
  std::string out;
  for (std::size_t i = 0; i < distinct; ++i) {
    const char32_t c = 0x4e00 + 37 * i;  // spread over the block, all distinct
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
    // The tenth character is followed by the words and the twentieth by a line break, in turn.
    // This mixes characters that need a remapped key with ones that already have one.
    if (i % 10 == 9) out += i % 20 == 19 ? "\n" : " Go 42! ";
  }
  return out;
}

// Takes the server's whole keyboard map over a connection of its own, from the lowest to the
// highest key code, both included. The symbols are copied before the reply that holds them is
// freed.
std::vector<uint32_t> key_map(const Xvfb& x) {
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  const xcb_setup_t* s = xcb_get_setup(c);
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1)), nullptr);
  const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
  std::vector<uint32_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  xcb_disconnect(c);
  return out;
}

TEST(X11Input, ClicksAndTextArriveAtXev) {
  Xvfb x(kScreen);
  Xev xev(x);
  testing_support::Installed in(desk::x11_backend(x.display()));
  la::set_click_wait(std::chrono::milliseconds(0));
  // xev reads a remapped key's symbol only when it handles the event; on a
  // machine busy with other tests it can lag the default pause by more than
  // that pause, and then reads the next batch's map.
  desk::set_remap_settle(std::chrono::milliseconds(600));

  // The point lies inside xev, whose window covers 1000 to 1400 across and 400 to 700 down.
  const auto click = la::simulate_mouse_click(1100, 500);
  ASSERT_TRUE(click.success) << click.error.value_or("");
  EXPECT_EQ(xev.next_button_press(), "(1100,500)");
  EXPECT_EQ(la::get_mouse_position(), (std::pair<int32_t, int32_t>{1100, 500}));

  // The pointer stays over xev, so the keys go there. The last text has ten
  // times more distinct characters than the 19 spare key codes of Xvfb's
  // map; xev's output is read as it comes.
  const auto before = key_map(x);
  // Besides the long text: plain and accented letters with a line break, the same character twice
  // in a row, which must arrive as two presses, and ASCII that needs Shift.
  for (const std::string& text :
       {std::string("a中é\n"), std::string("中中"), std::string("Hi, 42!"), keyless_text(200)}) {
    const auto typed = la::simulate_keyboard_type(text);
    ASSERT_TRUE(typed.success) << typed.error.value_or("");
    const std::string got = xev.typed(utf8_chars(text));
    // Finds the length of the common start, so a failure in a long text reports the place and not
    // two walls of characters.
    std::size_t same = 0;
    while (same < got.size() && same < text.size() && got[same] == text[same]) ++same;
    EXPECT_EQ(same, text.size()) << "the first difference after " << utf8_chars(text.substr(0, same))
                                 << " characters: " << got.substr(same, 40);
  }

  // Characters without a key are typed by remapping spare key codes; afterwards the map must be
  // exactly as before.
  EXPECT_EQ(key_map(x), before);

  // The click succeeds and reports the point it was asked for, while the X server holds the
  // pointer at the edge of the screen, at 0.
  const auto left = la::simulate_mouse_click(-100, 50);
  EXPECT_TRUE(left.success) << left.error.value_or("");
  EXPECT_EQ(left.x, -100);
  EXPECT_EQ(left.y, 50);
  EXPECT_EQ(la::get_mouse_position(), (std::pair<int32_t, int32_t>{0, 50}));
}

TEST(X11Input, NamedKeysAndTheMapLeftAsItWas) {
  Xvfb x(kScreen);
  Xev xev(x);
  auto backend = desk::x11_backend(x.display());
  const auto before = key_map(x);
  {
    // The block ends the session before the map is compared.
    auto session = backend->open_input();
    ASSERT_TRUE(session) << session.error();
    // With no window manager the keys go to the window under the pointer, so it has to be over xev
    // before anything is typed.
    ASSERT_TRUE((*session)->move_to(1100, 500));
    ASSERT_TRUE((*session)->type_text("中文"));
    ASSERT_TRUE((*session)->press_key(desk::Key::enter));
    ASSERT_TRUE((*session)->press_key(desk::Key::space));
  }
  // Four characters: the two typed, a line break from Enter and the space.
  EXPECT_EQ(xev.typed(4), "中文\n ");
  EXPECT_EQ(key_map(x), before);
}

TEST(X11Input, AServerThatGoesAwayGivesErrors) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto x = std::make_unique<Xvfb>(kScreen);
  auto backend = desk::x11_backend(x->display());
  auto session = backend->open_input();
  ASSERT_TRUE(session);
  auto capture = backend->open_capture();
  // Shows that the connection worked, so the failures below come from the server's end.
  ASSERT_TRUE(capture->has_access());
  // From here each call must return an error instead of hanging or ending the process. The session
  // and the capture are also destroyed only after their server is gone.
  x.reset();
  EXPECT_FALSE((*session)->move_to(1, 1));
  EXPECT_FALSE((*session)->type_text("中"));
  EXPECT_FALSE((*session)->pointer());
  EXPECT_FALSE(capture->screens());
  EXPECT_FALSE(capture->windows());
}

}  // namespace
