#pragma once
// Stand-in desktop tools (open, osascript, screencapture) in a folder that
// becomes the whole PATH for the object's lifetime. Each run records its
// program name and arguments; what it prints and how it exits come from
// rules, the first matching one winning:
//   rule("osascript", "to activate", 1, "", "no such app")
// matches when the arguments, joined by blanks, contain the text ("" always
// matches). A rule made with once() is used one time only. screencapture
// copies the shot file (set_shot) to its last argument when it succeeds.
// Without a rule a tool prints nothing and succeeds, except that the
// System Events raise of osascript answers "false" (no process matched).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class DesktopTools {
 public:
  DesktopTools();
  ~DesktopTools();
  DesktopTools(const DesktopTools&) = delete;
  DesktopTools& operator=(const DesktopTools&) = delete;

  void rule(const std::string& program, const std::string& contains, int exit_code, const std::string& out = "",
            const std::string& err = "");
  void once(const std::string& program, const std::string& contains, int exit_code, const std::string& out = "",
            const std::string& err = "");
  void set_shot(const std::string& bytes);
  // screencapture makes a directory at the path: a file that cannot be read.
  void set_unreadable_shot();
  // Takes the tool off PATH.
  void remove(const std::string& program);
  // A stand-in of the program (same rules and record) in a folder of its
  // own that is not on PATH: put it on one child's PATH only, so that no
  // other tool of the test run meets it. Answers the folder.
  std::filesystem::path child_only(const std::string& program);

  // Every run so far, in order: the program name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void add(const std::string& program, const std::string& contains, int exit_code, const std::string& out,
           const std::string& err);
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

}  // namespace testing_support
