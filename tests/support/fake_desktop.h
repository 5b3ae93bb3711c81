#pragma once
// A desktop backend of made-up screens and windows for tests: each window
// delivers the bitmap it is given (any of the four pixel formats), every
// step can be made to fail or to throw, access can be refused, and input
// sessions record what they were asked to do. Installed for the object's
// lifetime with Installed.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace testing_support {

class FakeDesktop : public platform::desktop::Backend {
 public:
  struct Window {
    platform::desktop::WindowInfo info;
    std::string app_name;
    bool app_name_throws = false;
    platform::desktop::Bitmap bitmap;
  };
  // The steps that can be failed (with the text) or made to throw.
  enum class Step { screens, capture_screen, windows, configure, frame, bitmap, open_input, move, click, type, pointer };

  std::vector<platform::desktop::ScreenInfo> screens;
  std::vector<Window> windows;
  bool access = true;
  bool grant_on_request = false;
  std::map<Step, std::string> failures;
  std::map<Step, bool> throws;

  // What the input sessions did: "move x,y", "click", "type text", "key N".
  std::vector<std::string> events() const;
  std::pair<int32_t, int32_t> pointer_at{0, 0};
  int access_requests() const;

  std::unique_ptr<platform::desktop::ScreenCapture> open_capture() override;
  Result<std::unique_ptr<platform::desktop::InputSession>> open_input() override;

  // Called by the fake's objects.
  Status step(Step s);
  void record(std::string event);
  void count_request();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int requests_ = 0;
};

// A solid bitmap of one colour (R, G, B, A) in the format, with the row
// stride given in bytes (0: tight).
platform::desktop::Bitmap solid_bitmap(platform::desktop::PixelFormat format, uint32_t width, uint32_t height,
                                       const uint8_t rgba[4], std::size_t stride = 0);

// A base64 PNG of w × h mid-grey pixels.
std::string grey_png_base64(uint32_t w, uint32_t h);

// The RGBA pixels (channels as stored) of a base64 PNG; throws when it is not one.
struct DecodedPicture {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};
DecodedPicture decode_base64_png(const std::string& base64);

// Puts the backend in place and back to the system's at the end.
class Installed {
 public:
  explicit Installed(std::shared_ptr<platform::desktop::Backend> backend);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace testing_support
