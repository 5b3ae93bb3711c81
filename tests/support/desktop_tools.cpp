/*
 * Sets up a temporary folder in which one script, linked under several program names, takes the
 * place of the desktop tools. The object and the script share only files: rules and the shot are
 * written here, and the script's call records are read back. PATH and STANDIN_DIR are changed for
 * the whole process, so the object must outlive whatever it starts, and two must not overlap.
 */
#include "support/desktop_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_home.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// A dash marks an empty field, so a rule line never has two tabs in a row.
std::string field(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

DesktopTools::DesktopTools() {
  dir_ = make_temp_dir("sorvane-desktop");
  fs::create_directories(dir_ / "calls");
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "rules").flush();
  const fs::path tool = dir_ / "standin.sh";
  fs::copy_file(fs::path(SORVANE_SOURCE_DIR) / "tests/support/desktop_standin.sh", tool);
  fs::permissions(tool, fs::perms::owner_all);
  for (const char* name : {"open", "osascript", "screencapture"}) fs::create_symlink(tool, dir_ / "bin" / name);
  // Left unset when there was no PATH, so that the destructor can tell a missing variable from an
  // empty one.
  if (const char* old = std::getenv("PATH")) old_path_ = old;
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  setenv("STANDIN_DIR", dir_.c_str(), 1);
}

DesktopTools::~DesktopTools() {
  if (old_path_) {
    setenv("PATH", old_path_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("STANDIN_DIR");
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Writes a rule without its last column or line end; the caller must append the 0 or 1 straight
// away. The stream closes with the statement, so that append continues the same line, as in
// osascript, to activate, 1, -, no such app, then 0, with tabs between.
void DesktopTools::add(const std::string& program, const std::string& contains, int exit_code, const std::string& out,
                       const std::string& err) {
  std::ofstream(dir_ / "rules", std::ios::app)
      << program << '\t' << field(contains) << '\t' << exit_code << '\t' << field(out) << '\t' << field(err) << '\t';
}

void DesktopTools::rule(const std::string& program, const std::string& contains, int exit_code,
                        const std::string& out, const std::string& err) {
  add(program, contains, exit_code, out, err);
  std::ofstream(dir_ / "rules", std::ios::app) << "0\n";
}

void DesktopTools::once(const std::string& program, const std::string& contains, int exit_code,
                        const std::string& out, const std::string& err) {
  add(program, contains, exit_code, out, err);
  std::ofstream(dir_ / "rules", std::ios::app) << "1\n";
}

void DesktopTools::set_shot(const std::string& bytes) { std::ofstream(dir_ / "shot", std::ios::binary) << bytes; }

void DesktopTools::set_unreadable_shot() { std::ofstream(dir_ / "shot_is_dir").flush(); }

void DesktopTools::remove(const std::string& program) { fs::remove(dir_ / "bin" / program); }

fs::path DesktopTools::child_only(const std::string& program) {
  const fs::path folder = dir_ / "child_bin";
  fs::create_directories(folder);
  // Creating a link that already exists would throw, so asking twice for the same program is
  // allowed.
  if (!fs::is_symlink(folder / program)) fs::create_symlink(dir_ / "standin.sh", folder / program);
  return folder;
}

std::vector<std::vector<std::string>> DesktopTools::calls() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "calls")) files.push_back(e.path());
  // Directory order is unspecified; the record files' names carry the order of the runs.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Each argument ends with a NUL, so an empty one is kept as an empty string, and bytes after
      // the last NUL are ignored.
      if (bytes[i] == '\0') {
        argv.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(argv));
  }
  return out;
}

void DesktopTools::clear_calls() {
  for (const auto& e : fs::directory_iterator(dir_ / "calls")) fs::remove(e.path());
}

}  // namespace testing_support
