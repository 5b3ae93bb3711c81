#pragma once
// Query texts a user can paste into a memory search: a unit repeated, and
// blank- or operator-separated terms of characters no stored memory holds.
#include <string>
#include <string_view>

namespace testing_support {

inline std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += unit;
  return out;
}

// n distinct three-character terms, joined by separator.
inline std::string rare_terms(int n, std::string_view separator) {
  static const char* stems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += separator;
    out += std::string(stems[k / 100 % 10]) + stems[k / 10 % 10] + stems[k % 10];
  }
  return out;
}

}  // namespace testing_support
