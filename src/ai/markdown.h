#pragma once
// Model replies written in Markdown, flattened for chat channels that show
// plain text: code fences go, pipe tables become blank-aligned columns with
// a drawn rule under the header, headings become 【titles】, emphasis and
// inline-code marks go, "- " bullets become "• ", and blank-line runs
// shrink to one blank line.
//
// A pure function; the patterns are compiled once and shared, so any thread
// may call it at any time.
#include <string>
#include <string_view>

namespace ai {

std::string strip_markdown_for_chat(std::string_view text);

}  // namespace ai
