/*
 * Checks how the API settings in config.json are saved, merged, masked and recovered, and when the
 * program counts as configured. A fixture rebuilt for each test holds a temporary home; the tests
 * put a state on disk, through save_config or by writing raw text, then compare the file with what
 * load_config and is_configured report. The two views differ on purpose: the disk keeps the full
 * key, while a load returns a masked one. Later tests send the same operations through the router
 * as JSON, and kill a saving child process to see what happens to its temporary file.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/config.h"
#include "core/fs.h"
#include "lib/router.h"
#include "support/temp_home.h"

namespace {

using config::AppConfig;

class ConfigFile : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  // Nothing is created here; a test that needs the directory makes it through save_config, write
  // or create_directories.
  std::filesystem::path file() const { return home.config_dir() / "config.json"; }
  // The result is dereferenced unchecked, so call this only when the file exists and can be read.
  std::string contents() const { return *core::read_file(file()); }
  // Bypasses save_config so that malformed text can reach the disk. The directory is made first
  // because ofstream does not create one, and the temporary stream closes, and so flushes, at the
  // end of its statement.
  void write(const std::string& text) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(file()) << text;
  }
  // A vantrel.db holding only what the check reads.
  void write_db_key(const char* value) {
    std::filesystem::create_directories(home.config_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home.config_dir() / "vantrel.db").c_str(), &db), SQLITE_OK);
    // The table is created without IF NOT EXISTS, so this works once per database; a caller that
    // loops has to clear the directory first. A null value leaves the table empty, which differs
    // from a row holding an empty string. The value is pasted into the SQL text, so it must not
    // contain a single quote.
    std::string sql =
        "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);";
    if (value) sql += std::string("INSERT INTO app_config VALUES ('ai_api_key', '") + value + "', 'now');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

TEST_F(ConfigFile, MissingFileReadsAsAllAbsent) {
  auto c = config::load_config();
  ASSERT_TRUE(c.has_value()) << c.error();
  // A missing file is a successful load with every field absent, not an error.
  EXPECT_EQ(*c, AppConfig{});
  EXPECT_FALSE(config::is_configured());
}

TEST_F(ConfigFile, SaveWritesTheFileFormatPrivately) {
  ASSERT_TRUE(config::save_config({"sk-abcdefghijklmnopqrstuvwxyz", "https://api.example.com/v1", std::nullopt}));
  // Compared byte by byte: two-space indent, an absent field written as null, and no newline at
  // the end.
  EXPECT_EQ(contents(),
            "{\n  \"apiKey\": \"sk-abcdefghijklmnopqrstuvwxyz\",\n  \"baseUrl\": \"https://api.example.com/v1\","
            "\n  \"model\": null\n}");
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions:
  // owner read and write here, and the owner alone on the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home.config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home.config_dir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, MaskedKeyTravelsBackUnharmed) {
  const std::string key19 = "sk-1234567890abcdef";  // 19 characters
  ASSERT_TRUE(config::save_config({key19, "u1", "m1"}));
  auto shown = config::load_config();
  ASSERT_TRUE(shown.has_value());
  // Masking keeps the first seven and the last four characters, so the 19 characters become
  // "sk-1234" + "..." + "cdef".
  EXPECT_EQ(shown->api_key, "sk-1234...cdef");
  // A page that loads the settings and saves them again sends the mask back as the key. The save
  // has to recognise it and keep the stored key, or the mask would overwrite the real one; the
  // other two fields still change.
  ASSERT_TRUE(config::save_config({shown->api_key, "u2", "m2"}));
  EXPECT_EQ(contents(), config::serialize_config({key19, "u2", "m2"}));

  // At 8 characters the key is hidden completely, since showing seven plus four would give it all
  // away. The bare "..." must then also be recognised as the mask when it comes back.
  ASSERT_TRUE(config::save_config({"short-k8", std::nullopt, std::nullopt}));
  EXPECT_EQ(config::load_config()->api_key, "...");
  ASSERT_TRUE(config::save_config({"...", std::nullopt, std::nullopt}));
  EXPECT_EQ(contents(), config::serialize_config({"short-k8", "u2", "m2"}));
}

TEST_F(ConfigFile, MergeRules) {
  ASSERT_TRUE(config::save_config({"key-one", "url-one", "model-one"}));
  // An absent field means "leave as stored", so only the model changes here.
  ASSERT_TRUE(config::save_config({std::nullopt, std::nullopt, "model-two"}));
  EXPECT_EQ(contents(), config::serialize_config({"key-one", "url-one", "model-two"}));
  EXPECT_TRUE(config::is_configured());
  // An empty string is a value, unlike nullopt, so it does replace the stored key. With no key in
  // a database either, the check turns false.
  ASSERT_TRUE(config::save_config({"", std::nullopt, std::nullopt}));
  EXPECT_EQ(contents(), config::serialize_config({"", "url-one", "model-two"}));
  EXPECT_FALSE(config::is_configured());
}

TEST_F(ConfigFile, BadFileContents) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {"not json", "Failed to parse config: "},
      {R"({"apiKey": 5})", "Failed to parse config: invalid type: integer `5`, expected a string"},
      {R"({"apiKey": "a", "apiKey": "b"})", "Failed to parse config: duplicate field `apiKey`"},
      {"[]", "Failed to parse config: invalid type: sequence, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = config::load_config();
    ASSERT_FALSE(loaded.has_value()) << c.text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // For "not json" the parser's own wording after the prefix stays open.
    EXPECT_EQ(loaded.error().rfind(c.error_start, 0), 0u) << loaded.error();
    EXPECT_FALSE(config::is_configured());
    // Saving repairs the file from the given fields alone.
    ASSERT_TRUE(config::save_config({std::nullopt, std::nullopt, "m"}));
    EXPECT_EQ(contents(), config::serialize_config({std::nullopt, std::nullopt, "m"}));
  }
  // An unknown field is ignored rather than refused, and the one-character key comes back fully
  // masked.
  write(R"({"apiKey": "k", "other": [1, 2]})");
  EXPECT_EQ(config::load_config()->api_key, "...");
}

TEST_F(ConfigFile, UnreadableFileIsNeverReplaced) {
  // A directory where the file should be: stat works, reading fails.
  std::filesystem::create_directories(file());
  // A save reads the old file first in order to merge. Content that does not parse may be
  // replaced, but a failed read ends the save, because settings that could not be read might still
  // be good.
  auto saved = config::save_config({"k", "u", "m"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to read config: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(config::load_config().error(), "Failed to read config: Is a directory");
  EXPECT_FALSE(config::is_configured());
}

TEST_F(ConfigFile, CheckFallsBackToTheDatabase) {
  struct Case {
    const char* file;  // nullptr: no config.json
    const char* db_key;
    bool configured;
  };
  // The database decides whenever the file gives no usable key: no file, an empty key, or text
  // that does not parse. An empty key in the database counts as none, just like a missing row.
  const Case cases[] = {
      {nullptr, "sk-db", true},
      {R"({"apiKey": ""})", "sk-db", true},
      {R"({"apiKey": null})", "", false},
      {nullptr, nullptr, false},
      {"garbage", "sk-db", true},
  };
  for (const auto& c : cases) {
    // Each case needs an empty directory, or the last case's config.json would remain and creating
    // the table again would fail.
    std::filesystem::remove_all(home.config_dir());
    if (c.file) write(c.file);
    write_db_key(c.db_key);
    EXPECT_EQ(config::is_configured(), c.configured) << (c.file ? c.file : "no file") << " / " << c.db_key;
  }
  std::filesystem::remove_all(home.config_dir());
  std::filesystem::create_directories(home.config_dir());
  // A database that cannot be read means "not configured"; the check has no way to report an
  // error.
  std::ofstream(home.config_dir() / "vantrel.db") << "not a database";
  EXPECT_FALSE(config::is_configured());
}

// Through the router as the page calls them.
TEST_F(ConfigFile, Commands) {
  lib::Router router;
  // The answer is read from a local as soon as handle returns, so this helper fits only commands
  // that answer before then.
  auto call = [&](const std::string& name, const std::string& payload) {
    std::optional<commands::Answer> got;
    EXPECT_TRUE(router.handle(name, payload, [&](commands::Answer a) { got = std::move(a); }));
    return *got;
  };
  EXPECT_EQ(*call("check_config", R"({"whatever":1})"), "false");
  EXPECT_EQ(*call("get_config", "{}"), R"({"apiKey":null,"baseUrl":null,"model":null})");
  // A successful save answers with JSON null. baseUrl is left out of the payload and reads back as
  // null.
  EXPECT_EQ(*call("save_config", R"({"config":{"apiKey":"sk-0123456789abcdefghij","model":"gpt"}})"), "null");
  EXPECT_EQ(*call("get_config", "{}"), R"({"apiKey":"sk-0123...ghij","baseUrl":null,"model":"gpt"})");
  EXPECT_EQ(*call("check_config", "{}"), "true");
  EXPECT_EQ(call("save_config", "{}").error(),
            "invalid args `config` for command `save_config`: command save_config missing required key config");
  // The config argument has to be an object; a string that happens to contain JSON is not parsed a
  // second time.
  EXPECT_EQ(call("save_config", R"({"config":"{}"})").error(),
            "invalid args `config` for command `save_config`: invalid type: string \"{}\", expected struct "
            "ConfigInput");
  // JSON null acts like a missing field, so it does not clear the stored key, as the next answer
  // shows.
  EXPECT_EQ(*call("save_config", R"({"config":{"apiKey":null,"baseUrl":null}})"), "null");
  EXPECT_EQ(*call("get_config", "{}"), R"({"apiKey":"sk-0123...ghij","baseUrl":null,"model":"gpt"})");
}

}  // namespace

namespace {

// The directory must exist, since directory_iterator throws otherwise. Its order is unspecified,
// so comparing the result with a list is sound only for one name at most.
std::vector<std::string> temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.json.tmp-")) out.push_back(e.path().filename());
  }
  return out;
}

// A save that dies mid-write leaves its temporary file; the next save or
// start-up removes it, but never a temporary file newer than itself.
TEST_F(ConfigFile, KilledSavesLeaveNoTemporaryFileBehind) {
  // Creates the directory, which the polling below needs before the child has written anything.
  ASSERT_TRUE(config::save_config({std::nullopt, std::nullopt, "first"}));
  // 8 << 20 is 8,388,608 characters, which makes each write last long enough to be interrupted.
  const std::string big(8 << 20, 'm');
  bool left_one = false;
  // The kill may land between two saves and leave nothing, so up to 20 children are tried. Each is
  // given about 10 s (40000 polls of 250 microseconds) to show a temporary file.
  for (int attempt = 0; attempt < 20 && !left_one; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this loop until it is killed, so it does not go on to run the rest of the
    // test.
    if (child == 0) {
      for (;;) (void)config::save_config({std::nullopt, std::nullopt, big});
    }
    // Kill it once its temporary file is there.
    for (int i = 0; i < 40000 && temp_files(home.config_dir()).empty(); ++i) ::usleep(250);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL gives the child no chance to clean up, and waitpid has returned, so nothing writes
    // here any more and the listing is final.
    left_one = !temp_files(home.config_dir()).empty();
  }
  ASSERT_TRUE(left_one) << "no save was caught mid-write";

  const auto newer = home.config_dir() / "config.json.tmp-still-writing";
  std::ofstream(newer) << "x";
  // A time one hour ahead makes this file newer than the save below, like one that another process
  // is still writing.
  std::filesystem::last_write_time(newer, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto saved = config::save_config({std::nullopt, std::nullopt, "after"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(temp_files(home.config_dir()), std::vector<std::string>{"config.json.tmp-still-writing"});
  EXPECT_EQ(config::load_config()->model, "after");

  // Start-up does the same without a save.
  std::ofstream(home.config_dir() / "config.json.tmp-123") << "stale";
  // Dated five seconds back so that it is clearly older than the clean-up that follows, whatever
  // the resolution of the file times.
  std::filesystem::last_write_time(home.config_dir() / "config.json.tmp-123",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
  config::remove_stale_temp_files();
  EXPECT_EQ(temp_files(home.config_dir()), std::vector<std::string>{"config.json.tmp-still-writing"});
}

}  // namespace
