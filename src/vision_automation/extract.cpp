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
#include <cstdint>
#include <limits>
#include <vector>

#include "core/text.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

constexpr std::string_view kMarker = "action_type";
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

enum Phase : uint32_t { outside = 0, inside = 1, escaped = 2 };

uint32_t next_phase(char c, uint32_t p) {
  if (p == escaped) return inside;
  if (c == '"') return p == outside ? inside : outside;
  if (c == '\\' && p == inside) return escaped;
  return p;
}

int delta(char c, uint32_t p) {
  if (p != outside) return 0;
  if (c == '{') return 1;
  if (c == '}') return -1;
  return 0;
}

// Pointers of the nodes in phases outside and inside; an escaped node has
// no brace of its own and leads to (i + 1, inside), so its pointers are
// that node's.
class Forest {
 public:
  explicit Forest(std::size_t n) : n_(n), up_(2 * (n + 1), kNone), down_(2 * (n + 1), kNone) {}


  uint32_t up(uint32_t node) const { return at(up_, node); }
  uint32_t down(uint32_t node) const { return at(down_, node); }
  void set(std::size_t pos, uint32_t phase, uint32_t up, uint32_t down) {
    up_[2 * pos + phase] = up;
    down_[2 * pos + phase] = down;
  }
  static uint32_t node(std::size_t pos, uint32_t phase) { return static_cast<uint32_t>(pos * 3 + phase); }
  static std::size_t pos(uint32_t node) { return node / 3; }

 private:
  uint32_t at(const std::vector<uint32_t>& v, uint32_t node) const {
    if (node == kNone) return kNone;
    std::size_t p = pos(node);
    uint32_t phase = node % 3;
    if (phase == escaped) {
      if (p == n_) return kNone;  // the text ends on the escape
      p += 1;
      phase = inside;
    }
    return v[2 * p + phase];
  }
  std::size_t n_;
  std::vector<uint32_t> up_, down_;
};

}  // namespace

std::optional<std::string> extract_last_json(std::string_view text) {
  const std::size_t n = text.size();
  // Node numbers must stay below kNone.
  if (n >= (std::numeric_limits<uint32_t>::max() - 3) / 3) return std::nullopt;
  Forest forest(n);
  std::size_t marker_at = std::string_view::npos;  // the first marker at or after i
  for (std::size_t i = n; i-- > 0;) {
    const char c = text[i];
    if (text.compare(i, kMarker.size(), kMarker) == 0) marker_at = i;
    for (uint32_t p : {outside, inside}) {
      const uint32_t next = Forest::node(i + 1, next_phase(c, p));
      switch (delta(c, p)) {
        case 0:
          forest.set(i, p, forest.up(next), forest.down(next));
          break;
        case 1:  // D here is one more than next's
          forest.set(i, p, forest.up(forest.up(next)), next);
          break;
        default:
          forest.set(i, p, next, forest.down(forest.down(next)));
          break;
      }
    }
    if (c != '{') continue;
    // The first later node at this start's level: one level up from next.
    const uint32_t end = forest.up(Forest::node(i + 1, outside));
    if (end == kNone) continue;
    const std::size_t close = Forest::pos(end) - 1;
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
