#pragma once
// The one error style of the program: an operation that can fail returns its
// value or the exact error text that the caller (and often the page) sees.
#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

// Result<void> reads badly at call sites; Status is the same thing.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}
