#pragma once
// A temporary HOME, XDG_DATA_HOME and XDG_CONFIG_HOME for one test; the old
// values come back and the directory is removed when it goes out of scope.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_dir() const { return home_ / ".sorvanebot"; }
  std::filesystem::path data_dir() const { return root_ / "data" / "sorvanebot"; }

 private:
  std::filesystem::path root_, home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh empty directory under the system temp dir, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace testing_support
