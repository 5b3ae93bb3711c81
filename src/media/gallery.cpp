/*
 * Packs image references in front of a chat text and splits them off again; splitting yields the
 * whole text unless the marker parses completely.
 */
#include "media/gallery.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace media {

std::string with_gallery(const std::vector<std::string>& refs, std::string_view text) {
  if (refs.empty()) return std::string(text);
  const core::Json array = refs;
  std::string out(kGalleryPrefix);
  out += core::dump_compact(array);
  out += kGallerySuffix;
  out += text;
  return out;
}

GalleryText split_gallery(std::string_view stored) {
  GalleryText whole{{}, std::string(stored)};
  if (!stored.starts_with(kGalleryPrefix)) return whole;
  const std::string_view rest = stored.substr(kGalleryPrefix.size());
  const auto end = rest.find("]-->");
  if (end == std::string_view::npos) return whole;
  // For `["a"]-->hi` after the prefix, end is 4: the array is the first 5 characters and the text
  // starts at 5 + 3 = 8.
  const std::string_view array_text = rest.substr(0, end + 1);
  const auto parsed = nlohmann::json::parse(array_text, nullptr, false);
  if (!parsed.is_array()) return whole;
  GalleryText out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return whole;
    out.refs.push_back(item.get<std::string>());
  }
  out.text = std::string(rest.substr(end + 1 + kGallerySuffix.size()));
  return out;
}

}  // namespace media
