#pragma once
// The robot's icon and preview for the one-click setup, drawn in memory and
// written as 8-bit RGBA PNG files. Plain functions; any thread.
#include <filesystem>

#include "core/result.h"
#include "core/rgba_image.h"

namespace dingtalk {

// 256 x 256: the brand blue with a white "S" of five bars.
core::RgbaImage simple_icon_image();
// 600 x 300: a left-to-right gradient, every row alike.
core::RgbaImage simple_preview_image();

// Write those images; "保存 icon 失败: " / "保存 preview 失败: " + the reason.
Status generate_simple_icon(const std::filesystem::path& path);
Status generate_simple_preview(const std::filesystem::path& path);

}  // namespace dingtalk
