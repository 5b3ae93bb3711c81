#pragma once
// A stand-in "xdg-open" first on PATH for one test: it appends each argument
// it gets, one per line, to a record file and exits with the code set by
// exit_with(), after the pause set by pause_first(). PATH comes back and the
// folder is removed at scope end.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class StandInOpener {
 public:
  StandInOpener();
  ~StandInOpener();
  StandInOpener(const StandInOpener&) = delete;
  StandInOpener& operator=(const StandInOpener&) = delete;

  void exit_with(int code);
  // Each run waits this long after recording its arguments.
  void pause_first(std::chrono::milliseconds pause);
  // Every argument every run got, in order.
  std::vector<std::string> opened() const;
  const std::filesystem::path& bin_dir() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::string old_path_;
};

}  // namespace testing_support
