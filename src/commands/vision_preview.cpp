// The preview picture of an application's window and the conversion of the
// window service's bitmaps to PNG.
#include "commands/vision_test.h"

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/text.h"
#include "media/image.h"
#include "platform/desktop.h"

namespace commands::vision_test {

namespace desk = platform::desktop;

void to_json(core::OrderedJson& j, const VisionPreview& p) {
  j = core::OrderedJson::object();
  j["image_base64"] = p.image_base64;
  j["width"] = p.width;
  j["height"] = p.height;
}

// The text is the bare base64 of the PNG file, with no data URL prefix. Width and height come from
// the image itself.
Result<VisionPreview> encode_rgba_to_base64_png(const core::RgbaImage& image) {
  auto png = media::image::encode_png(image);
  if (!png) return fail("PNG 编码失败: " + png.error());
  return VisionPreview{core::base64_encode(*png), image.width, image.height};
}

Result<VisionPreview> bitmap_to_base64_png(const desk::Bitmap& bitmap) {
  auto rgba = desk::to_rgba(bitmap);
  if (!rgba) return fail("PNG 编码失败: " + rgba.error());
  auto preview = encode_rgba_to_base64_png(*rgba);
  // Safe to hand back here, since the preview holds its own encoded text. It happens whether or
  // not the encoding succeeded.
  core::recycle_pixels(std::move(rgba->pixels));
  return preview;
}

namespace {

Result<VisionPreview> capture_preview(const std::string& app_name) {
  auto service = desk::backend()->open_capture();
  // Access is requested just when it is not held yet; a refusal ends the preview before any window
  // is listed.
  if (!service->has_access() && !service->request_access()) return fail("无法获取屏幕录制权限");
  auto windows = service->windows();
  if (!windows) return fail("获取窗口列表失败: " + windows.error());
  // Both sides are lowered, so "Notes" finds "my notes". An empty name is contained in any title
  // and so takes the first window.
  const std::string wanted = core::to_lower_unicode(app_name);
  const desk::WindowInfo* found = nullptr;
  for (const auto& w : *windows) {
    // Title and bundle identifier are tried window by window: an earlier window that matches by
    // identifier wins over a later one that matches by title.
    if (core::to_lower_unicode(w.title).find(wanted) != std::string::npos ||
        core::to_lower_unicode(w.bundle_id).find(wanted) != std::string::npos) {
      // Points into the window list, which therefore has to stay alive until configure has used
      // it.
      found = &w;
      break;
    }
  }
  if (!found) return fail("未找到应用窗口: " + app_name);
  auto area = service->configure(*found);
  if (!area) return fail("创建截图配置失败: " + area.error());
  auto frame = service->take_frame(*area);
  if (!frame) return fail("截图失败: " + frame.error());
  auto bitmap = service->bitmap(std::move(*frame));
  if (!bitmap) return fail("获取 bitmap 失败: " + bitmap.error());
  return bitmap_to_base64_png(*bitmap);
}

}  // namespace

Result<VisionPreview> vision_test_capture_preview(const std::string& app_name) {
  // The service may fault on a window that went away meanwhile.
  try {
    return capture_preview(app_name);
  } catch (const std::exception& e) {
    return fail("截图失败: " + std::string(e.what()));
  } catch (...) {
    return fail("截图失败: unknown fault");
  }
}

}  // namespace commands::vision_test
