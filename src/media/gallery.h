#pragma once
// The gallery marker: how a stored chat text carries the images of its
// message. The text starts with "<!--GALLERY:", a compact JSON array of
// image references (media-store paths or data URLs), "-->", then the text
// shown to the user. Every channel writes stored chat text through
// with_gallery and every reader takes it apart with split_gallery, so the
// form exists once.
//
// Pure functions; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace media {

inline constexpr std::string_view kGalleryPrefix = "<!--GALLERY:";
inline constexpr std::string_view kGallerySuffix = "-->";

// text unchanged when refs is empty, else the marker and then text. The
// array is compact JSON with raw UTF-8; bytes that are not UTF-8 become
// U+FFFD so the marker always reads back.
std::string with_gallery(const std::vector<std::string>& refs, std::string_view text);

struct GalleryText {
  std::vector<std::string> refs;  // empty when there is no marker
  std::string text;               // what follows the marker, or the whole text
};

// The marker counts only at the very start; its array ends at the first
// "]-->" after the prefix. A marker whose array does not read as an array of
// texts leaves the whole text as it is.
GalleryText split_gallery(std::string_view stored);

}  // namespace media
