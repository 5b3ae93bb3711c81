#pragma once
// HTML to readable text for the web fetch tool and the search engines.
// Pattern-based on purpose: pages are read the same way however broken
// their markup is. Pure, thread-safe, never fail.
#include <string>
#include <string_view>

namespace search {

// Scripts, styles and comments dropped; the start tags of block elements
// (any tag whose name begins br, p, div, li, h1-h6, tr, section or article)
// become line feeds; other tags dropped; six references decoded; lines
// trimmed of Unicode white space, blank lines dropped.
std::string html_to_text(std::string_view html);

// Nine character references (&amp; first, so "&amp;lt;" gives "<"), each a
// plain replace-all in a fixed order.
std::string decode_html_entities(std::string_view text);

// Every "<...>" removed (a lone "<" without a later ">" stays).
std::string strip_html_tags(std::string_view text);

}  // namespace search
