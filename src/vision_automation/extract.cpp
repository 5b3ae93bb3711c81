// Digging the decision object out of the model's free text.
//
// Scanning from every "{" with a fresh string state is quadratic, and a
// megabyte of braces would take minutes. Instead: the scan's string state
// has three phases (outside a string, inside one, an escape pending), and
// from a given position and phase the scan always goes on the same way, so
// scans from different starts merge into one forest of (position, phase)
// nodes. Let D be the brace depth still to come from a node to the text's
// end along its path; a scan from "{" at s ends at the first node after s
// whose D equals D at s. With unit steps that node is found in O(1) from
// two pointers per node, the first later node one level up and one level
// down, filled in from the right.
//
// A level changes only on a brace outside a string, after which the scan is
// outside a string again, so every pointer leads to an outside node and is
// a bare position; nodes inside strings are only ever asked about one or two
// positions ahead, so their pointers roll along instead of being stored.
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "core/text.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

constexpr std::string_view kMarker = "action_type";
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Levels {
  uint32_t up;    // the first later position one level up
  uint32_t down;  // and one level down
};
// No such position: the text ends first.
constexpr Levels kNoLevels{kNone, kNone};
static_assert(std::is_trivially_default_constructible_v<Levels>, "new[] must leave the scratch untouched");

// Scratch of one Levels per position, left uninitialised (every slot is
// written before it is read). Fresh pages are slow to fault in on some
// machines, so a large scratch asks for huge pages.
std::unique_ptr<Levels[]> scratch(std::size_t n) {
  std::unique_ptr<Levels[]> p(new Levels[n]);
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  const std::size_t bytes = n * sizeof(Levels);
  if (bytes >= 2 * kHuge) {
    auto begin = (reinterpret_cast<std::uintptr_t>(p.get()) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p.get()) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

}  // namespace

std::optional<std::string> extract_last_json(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= kNone - 2) return std::nullopt;
  auto outside = scratch(n + 1);
  outside[n] = kNoLevels;
  // The inside-a-string nodes at i + 1 and i + 2.
  Levels inside1 = kNoLevels, inside2 = kNoLevels;
  std::size_t marker_at = std::string_view::npos;  // the first marker at or after i
  for (std::size_t i = n; i-- > 0;) {
    const char c = text[i];
    if (c == kMarker[0] && text.compare(i, kMarker.size(), kMarker) == 0) marker_at = i;
    const auto at_next = static_cast<uint32_t>(i + 1);
    const Levels& next_outside = outside[i + 1];
    // An escape leads to the inside node after the escaped character.
    const Levels escaped = i + 1 < n ? inside2 : kNoLevels;

    Levels in;
    if (c == '"') {
      in = next_outside;
    } else if (c == '\\') {
      in = escaped;
    } else {
      in = inside1;
    }

    Levels out;
    if (c == '"') {
      out = inside1;
    } else if (c == '{') {
      out.up = next_outside.up == kNone ? kNone : outside[next_outside.up].up;
      out.down = at_next;
    } else if (c == '}') {
      out.up = at_next;
      out.down = next_outside.down == kNone ? kNone : outside[next_outside.down].down;
    } else {
      out = next_outside;
    }
    outside[i] = out;
    inside2 = inside1;
    inside1 = in;

    if (c != '{') continue;
    // The first later node at this start's level: one level up from i + 1.
    const uint32_t end = next_outside.up;
    if (end == kNone) continue;
    const std::size_t close = end - 1;
    if (marker_at != std::string_view::npos && marker_at + kMarker.size() <= close + 1) {
      return std::string(text.substr(i, close + 1 - i));
    }
  }
  return std::nullopt;
}

std::string strip_fences(std::string_view text) {
  constexpr std::string_view json_fence = "```json";
  constexpr std::string_view fence = "```";
  std::string_view s = core::trim_white_space(text);
  while (s.starts_with(json_fence)) s.remove_prefix(json_fence.size());
  while (s.starts_with(fence)) s.remove_prefix(fence.size());
  while (s.ends_with(fence)) s.remove_suffix(fence.size());
  return std::string(core::trim_white_space(s));
}

}  // namespace vision_automation
