#pragma once
// The one charset decoder: bytes in a declared character set to UTF-8,
// with the label names web pages and HTTP headers use. Undecodable bytes
// become U+FFFD; an unknown or missing label means UTF-8.
// Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The charset parameter of a Content-Type value ("text/plain; charset=GBK"
// gives "GBK"), or nullopt.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The bytes decoded by that label (nullopt: UTF-8).
std::string decode_charset(std::string_view bytes, const std::optional<std::string>& label);

}  // namespace core
