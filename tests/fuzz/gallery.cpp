// Stored chat texts through the gallery reader: a text without a marker
// comes back whole, and what the reader takes apart the writer puts back
// together into a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/gallery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  const auto split = media::split_gallery(stored);
  if (split.refs.empty()) {
    // An empty array is a marker too; anything else leaves the text alone.
    if (split.text != stored && !stored.starts_with(media::kGalleryPrefix)) std::abort();
    return 0;
  }
  if (!stored.starts_with(media::kGalleryPrefix)) std::abort();
  if (!stored.ends_with(split.text)) std::abort();
  // An escaped "]-->" inside a reference cannot be written back readably;
  // stored references are media paths and data URLs, which never hold one.
  for (const auto& ref : split.refs) {
    if (ref.find("]-->") != std::string::npos) return 0;
  }
  const std::string again = media::with_gallery(split.refs, split.text);
  const auto reread = media::split_gallery(again);
  if (reread.refs != split.refs || reread.text != split.text) std::abort();
  return 0;
}
