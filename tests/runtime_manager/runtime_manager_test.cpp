/*
 * Checks where the bundled runtimes live, the search path built from them, and the availability
 * and versions reported for them. Tests plant placeholder files or small shell scripts under a
 * temporary home, call the runtime manager and compare the text or rows it returns. Later
 * expectations in a test build on the files left by earlier steps, so the steps cannot be
 * reordered freely. PATH belongs to the whole process, which is why changes to it are tied to a
 * scope.
 */
#include "runtime_manager/runtime_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/invoke.h"
#include "support/temp_home.h"

namespace {

TEST(RuntimesDir, InsideTheApplicationDataDirectory) {
  testing_support::TestApp app(std::filesystem::path("/data/sorvanebot"));
  EXPECT_EQ(runtime_manager::get_runtimes_dir(&app), std::filesystem::path("/data/sorvanebot/runtimes"));
  EXPECT_FALSE(std::filesystem::exists("/data/sorvanebot/runtimes")) << "nothing is created";
}

TEST(RuntimesDirDeathTest, StopsWithoutAnApplicationDataDirectory) {
  // The threadsafe style runs the test binary again for the dying child instead of continuing from
  // a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TestApp app;
  EXPECT_DEATH(runtime_manager::get_runtimes_dir(&app), "Failed to get app data dir");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The file gets no execute permission, so a version reported for it cannot come from running it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

// PATH set (or unset) for one test.
class PathVariable {
 public:
  explicit PathVariable(const char* value) {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~PathVariable() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  // Empty means PATH was unset, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// The nodejs and python entries point at their bin directories, uv at its top directory. They are
// listed even though the test creates none of them.
TEST(RuntimePath, RuntimeDirectoriesThenTheProgramsPath) {
  testing_support::TestApp app(fs::path("/A"));
  {
    PathVariable path("/usr/bin:/bin");
    EXPECT_EQ(runtime_manager::get_runtime_path_env(&app),
              "/A/runtimes/nodejs/bin:/A/runtimes/python/bin:/A/runtimes/uv:/usr/bin:/bin");
  }
  {
    // No trailing colon may remain here: an empty PATH entry means the current directory.
    PathVariable path(nullptr);
    EXPECT_EQ(runtime_manager::get_runtime_path_env(&app), "/A/runtimes/nodejs/bin:/A/runtimes/python/bin:/A/runtimes/uv");
  }
  {
    // Byte 0xFF is never valid UTF-8. The whole inherited PATH is dropped, including the readable
    // /usr/bin, and not just the bad entry.
    PathVariable path("/usr/bin:/bad\xff");
    EXPECT_EQ(runtime_manager::get_runtime_path_env(&app), "/A/runtimes/nodejs/bin:/A/runtimes/python/bin:/A/runtimes/uv");
  }
}

TEST(BundledRuntimes, RowsFollowWhatExists) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  fs::path r = home.data_dir() / "runtimes";
  ASSERT_TRUE(runtime_manager::init_runtimes_dir(&app));
  for (const char* sub : {"nodejs", "python", "uv"}) EXPECT_TRUE(fs::is_directory(r / sub)) << sub;

  auto dump = [&] {
    core::OrderedJson rows = runtime_manager::check_bundled_runtimes(&app);
    return rows.dump();
  };
  // The three directories exist by now but are empty, so a directory alone does not make a runtime
  // available.
  EXPECT_EQ(dump(),
            R"([{"name":"nodejs","version":null,"path":null,"is_bundled":true,"is_available":false},)"
            R"({"name":"npx","version":null,"path":null,"is_bundled":true,"is_available":false},)"
            R"({"name":"python","version":null,"path":null,"is_bundled":true,"is_available":false},)"
            R"({"name":"uvx","version":null,"path":null,"is_bundled":true,"is_available":false}])");

  touch(r / "nodejs" / "bin" / "node");
  touch(r / "uv" / "uv");
  auto rows = runtime_manager::check_bundled_runtimes(&app);
  // The placeholder prints nothing, so this version is a fixed one. Rows keep the order nodejs,
  // npx, python, uvx, which makes index 1 npx and index 3 uvx.
  EXPECT_EQ(rows[0].version, "20.11.0");
  EXPECT_EQ(rows[0].path, (r / "nodejs" / "bin" / "node").string());
  EXPECT_FALSE(rows[1].is_available);
  EXPECT_EQ(rows[3].version, "0.5.0");
  EXPECT_EQ(rows[3].path, (r / "uv" / "uv").string()) << "uv stands in for a missing uvx";
  touch(r / "uv" / "uvx");
  EXPECT_EQ(runtime_manager::get_uvx_path(&app), r / "uv" / "uvx");

  // Something at R is enough: nothing is repaired.
  fs::remove_all(r / "nodejs");
  ASSERT_TRUE(runtime_manager::init_runtimes_dir(&app));
  EXPECT_FALSE(fs::exists(r / "nodejs"));
}

}  // namespace

namespace {

// Unlike touch, this makes a file that can be run. Its exit code is that of the body's last
// command unless the body exits itself.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

TEST(RuntimeEnvironment, LocalCopiesFirstThenTheSystemsPrograms) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  fs::path r = home.data_dir() / "runtimes";
  fs::path sys = home.root() / "sysbin";
  fs::path uv_ran = home.root() / "uv-ran";
  // This node fails if run, yet the report below still shows the bundled version. The npx beside
  // it is asked, and the spaces around its answer are trimmed.
  script(r / "nodejs" / "bin" / "node", "exit 1");
  script(r / "nodejs" / "bin" / "npx", "echo '  10.2.4  '");
  script(r / "uv" / "uv", "touch '" + uv_ran.string() + "'; echo uv 0.5.0");
  script(sys / "python", "echo Python 3.11.4");
  // PATH holds nothing but the planted directory, so runtimes installed on the host cannot leak
  // into the result.
  PathVariable path(sys.c_str());

  core::OrderedJson status = runtime_manager::check_runtime_environment(&app);
  EXPECT_EQ(status.dump(), R"j({"nodejs":"v20.11.0 (bundled)","python":"3.11.4","npx":"10.2.4","uvx":"0.5.0 (bundled)"})j");
  EXPECT_FALSE(fs::exists(uv_ran)) << "the local uv is never run";

  // With the local copies gone, the system's programs answer: node keeps its "v", python loses its
  // "Python " prefix, and npx and uvx become null because neither is planted.
  fs::remove_all(r);
  script(sys / "node", "echo v18.19.0");
  script(sys / "python3", "echo");  // prints nothing: absent, python is asked next
  status = runtime_manager::check_runtime_environment(&app);
  EXPECT_EQ(status.dump(), R"({"nodejs":"v18.19.0","python":"3.11.4","npx":null,"uvx":null})");

  script(r / "python" / "bin" / "python3", "echo Python 3.12.2");
  EXPECT_EQ(runtime_manager::check_runtime_environment(&app).python, "Python 3.12.2") << "a local copy's raw output";
}

}  // namespace
