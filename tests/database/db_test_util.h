#pragma once
// Shared helpers of the database tests: a fresh database in a temporary
// HOME, and reading the file back through the sqlite3 shell.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/time.h"
#include "database/database.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace dbtest {

inline std::shared_ptr<database::Database> must_open(const std::filesystem::path& path) {
  auto db = database::Database::open_at(path);
  if (!db) ADD_FAILURE() << "open failed: " << db.error();
  return db ? *db : nullptr;
}

// A database opened the way the application opens it, in its own HOME.
struct Fresh {
  testing_support::TempHome home;
  std::filesystem::path file = home.config_dir() / "vantrel.db";
  std::shared_ptr<database::Database> db;
  Fresh() {
    auto r = database::Database::open();
    if (!r) ADD_FAILURE() << "open failed: " << r.error();
    if (r) db = *r;
  }
  std::string cli(const std::string& script) const {
    return testing_support::sqlite_cli(file, script);
  }
};

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A "now" stamp as storage writes it: UTC, "+00:00", parseable.
inline void expect_now_stamp(const std::string& text) {
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  auto t = core::parse_rfc3339(text);
  ASSERT_TRUE(t.has_value()) << text;
  auto age = std::chrono::system_clock::now() - *t;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5)) << text;
}

// The ids of listed rows, in list order.
template <class Rows>
std::vector<int64_t> ids_of(const Rows& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error();
    return T{};
  }
  return std::move(*r);
}

inline void must(const Status& s) {
  if (!s) ADD_FAILURE() << "unexpected error: " << s.error();
}

}  // namespace dbtest
