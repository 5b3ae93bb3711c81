/*
 * Checks which file name and folder a download is given, using real files in a temporary home.
 * Most tests hand unique_download_path a folder holding names already taken and compare the path
 * it picks or the error it returns. The last goes through download_destination, which finds the
 * folder itself, and compares it with core's lookups before and after user-dirs.dirs is written.
 */
#include "platform/downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/dirs.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The number goes before the extension: with the plain name and (1) taken, the zip becomes (2).
// The leading dot of .profile starts no extension, so its number goes at the end.
TEST(DownloadPath, KeepsTheSuggestedNameAndNeverTakesAnExistingOne) {
  testing_support::TempHome home;
  const fs::path dir = home.home();
  touch(dir / "skill-template.zip");
  touch(dir / "skill-template (1).zip");
  touch(dir / ".profile");
  touch(dir / "README");
  struct Case {
    const char* suggested;
    const char* want;
  } cases[] = {
      {"fresh.zip", "fresh.zip"},
      {"skill-template.zip", "skill-template (2).zip"},
      {".profile", ".profile (1)"},
      {"README", "README (1)"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\evil.txt", "evil.txt"},
      {"..", "download"},
      {"", "download"},
      {"dir/", "download"},
  };
  for (const auto& c : cases) {
    auto got = platform::unique_download_path(dir, c.suggested);
    ASSERT_TRUE(got) << c.suggested << ": " << got.error();
    EXPECT_EQ(*got, dir / c.want) << c.suggested;
  }
}

TEST(DownloadPath, ABrokenLinkCountsAsTaken) {
  testing_support::TempHome home;
  // The link's target does not exist, so a check that follows links would call the name free.
  fs::create_symlink(home.home() / "missing", home.home() / "a.zip");
  EXPECT_EQ(*platform::unique_download_path(home.home(), "a.zip"), home.home() / "a (1).zip");
}

TEST(DownloadPath, FailsWhenEveryNameIsTaken) {
  testing_support::TempHome home;
  touch(home.home() / "a.zip");
  touch(home.home() / "a (1).zip");
  // With a limit of 2 the search gives up although a (2).zip is free.
  auto got = platform::unique_download_path(home.home(), "a.zip", 2);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("a.zip"), std::string::npos);
}

TEST(DownloadPath, TheDownloadsDirectoryFollowsUserDirsAndIsCreated) {
  testing_support::TempHome home;
  const fs::path user_dirs = fs::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs";
  // Without an entry: ~/Downloads.
  auto first = platform::download_destination("x.zip");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, home.home() / "Downloads" / "x.zip");
  EXPECT_TRUE(fs::is_directory(home.home() / "Downloads"));

  fs::create_directories(user_dirs.parent_path());
  // Written after the first lookup, so the setting must be read again on the next call.
  std::ofstream(user_dirs) << "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  EXPECT_EQ(core::downloads_dir(), home.home() / "下载");
  EXPECT_EQ(core::documents_dir(), home.home() / "文档");
  EXPECT_EQ(*platform::download_destination("x.zip"), home.home() / "下载" / "x.zip");
}

}  // namespace
