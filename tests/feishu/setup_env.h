#pragma once
// What the Feishu setup tests read back after a run: the setup's own rows
// of the logs table, the setup file's lines, and the check that no secret
// reached any of the three places the run writes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.h"

#include "support/file_text.h"

namespace feishu_test {

using testing_support::read_file;

// "level message" of the setup's own rows, oldest first; the connection
// task's rows (which never open with an emoji) are left out.
inline std::vector<std::string> setup_rows(database::Database& db) {
  std::vector<std::string> out;
  const auto all = db.get_logs(100000, std::nullopt, 0).value();
  for (const auto& r : all) {
    const auto lead = r.message.empty() ? 0 : static_cast<unsigned char>(r.message[0]);
    if (r.source == "feishu" && (lead == 0xE2 || lead == 0xF0)) out.push_back(r.level + " " + r.message);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The setup file's lines without their time stamps.
inline std::vector<std::string> setup_file_lines(const std::filesystem::path& log_dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_dir / "feishu_setup.log"));
  for (std::string line; std::getline(in, line);) {
    const auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

// No value, nor any 8-character piece of one, in the setup file, the
// captured standard error or any row of the logs table.
inline void expect_hidden(database::Database& db, const std::filesystem::path& log_dir, const std::string& err,
                          std::initializer_list<std::string> values) {
  std::string logs;
  const auto all = db.get_logs(100000, std::nullopt, 0).value();
  for (const auto& r : all) logs += r.message + "\n";
  const std::string file = read_file(log_dir / "feishu_setup.log");
  for (const std::string& value : values) {
    for (std::size_t i = 0; i + 8 <= value.size(); ++i) {
      const std::string piece = value.substr(i, 8);
      EXPECT_EQ(file.find(piece), std::string::npos) << piece << "\n" << file;
      EXPECT_EQ(err.find(piece), std::string::npos) << piece << "\n" << err;
      EXPECT_EQ(logs.find(piece), std::string::npos) << piece << "\n" << logs;
    }
  }
}

}  // namespace feishu_test
