/*
 * Joins the given function sources into one script and has node parse it, so sources that are all
 * good cost a single process. Only when that parse fails is each source written and checked alone,
 * to learn which names to report. The scripts live in a temporary directory that is removed before
 * the result is returned.
 */
#include "support/node_check.h"

#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "support/temp_home.h"

namespace testing_support {
namespace {

// The newline before the closing parenthesis keeps a source that ends in a // comment from
// swallowing it.
std::string wrap(const std::string& source) { return "(\n" + source + "\n);\n"; }

// Empty when the file parses; else node's message.
std::string check_file(const std::filesystem::path& file) {
  core::process::Command cmd{.argv = {"node", "--check", file.string()},
                             .env = core::process::current_environment()};
  auto r = core::process::run(cmd, {.deadline = std::chrono::seconds(60)});
  if (!r) return "node: " + r.error();
  if (r->status.success()) return {};
  return r->err.bytes.empty() ? r->status.text() : r->err.bytes;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> node_check_functions(
    const std::vector<std::pair<std::string, std::string>>& named_sources) {
  std::vector<std::pair<std::string, std::string>> failed;
  auto dir = make_temp_dir("node_check");
  auto write = [&](const std::string& file, const std::string& text) {
    auto path = dir / file;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  std::string all;
  for (const auto& [name, source] : named_sources) all += wrap(source);
  std::string err = check_file(write("all.js", all));
  // The prefix is the one check_file puts on a run error; checking each source would then tell
  // nothing more.
  if (err.rfind("node: ", 0) == 0) {
    failed.emplace_back("node", err);
  } else if (!err.empty()) {
    for (size_t i = 0; i < named_sources.size(); ++i) {
      std::string one = check_file(write("s" + std::to_string(i) + ".js", wrap(named_sources[i].second)));
      if (!one.empty()) failed.emplace_back(named_sources[i].first, one);
    }
    // A fault only the joined file shows (an unclosed comment running into
    // the next script) still fails the check.
    if (failed.empty()) failed.emplace_back("all", err);
  }
  // With an error code, a failed removal doesn't throw and the result still gets out.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failed;
}

}  // namespace testing_support
