/*
 * Makes a private folder tree and points three environment variables at it, saving each old value
 * before it is overwritten. The destructor puts the values back, then removes the tree, with
 * errors ignored so that nothing throws there.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so `tmpl` holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempHome::TempHome() {
  root_ = make_temp_dir("sorvane-test");
  home_ = root_ / "home";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "config");
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
  };
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // A test may have taken the owner's rights off the root, and removal would then fail.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

}  // namespace testing_support
