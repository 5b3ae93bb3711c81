// The default data of every start.
#include "commands/init.h"

#include <fstream>

#include "fixture.h"

namespace {

using commands::init::filesystem_server_args;
using commands::init::init_default_data;

// Runs the start-up seeding against a real database, then checks the rows it leaves and the lines
// it logs. The helper captures stderr around a single call and returns the text, so a test can
// compare the log exactly. What gets added depends on the rows already there, and the tests
// therefore prepare the tables first and count the rows afterwards. The building of the file
// system server's arguments is also tested by itself, without a database.
std::string run_init(const std::shared_ptr<database::Database>& db) {
  testing::internal::CaptureStderr();
  init_default_data(db);
  return testing::internal::GetCapturedStderr();
}

// Compared as the whole of stderr, so one extra line, such as a warning, makes a test fail.
constexpr const char* kRuntimeLines = "[ INFO][runtime] 应用启动完成\n[ INFO][runtime] 数据库初始化成功\n";

TEST(DefaultData, FreshDatabaseGetsTheChannelAndTwoServers) {
  cmdtest::Fixture f;
  EXPECT_EQ(run_init(f.db), kRuntimeLines);
  auto channels = f.db->get_channels().value();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].name, "我的微信");
  EXPECT_EQ(channels[0].channel_type, "wechat");
  EXPECT_EQ(channels[0].config, std::nullopt);
  EXPECT_EQ(channels[0].description, "微信消息通道，扫码登录后可接收和回复消息");

  auto servers = f.db->get_mcp_servers().value();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "文件系统");
  EXPECT_EQ(servers[0].description, "提供文件读写、目录操作等文件系统相关工具");
  EXPECT_EQ(servers[0].command, "npx");
  // No user-dirs.dirs in the test HOME: the home directory stands in.
  EXPECT_EQ(servers[0].args, "-y @modelcontextprotocol/server-filesystem \"" + f.home.home().string() + "\"");
  EXPECT_EQ(servers[1].name, "内存存储");
  EXPECT_EQ(servers[1].description, "提供临时键值存储，用于会话间数据传递");
  EXPECT_EQ(servers[1].args, "-y @modelcontextprotocol/server-memory");
  for (const auto& s : servers) {
    EXPECT_EQ(s.server_type, "stdio");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.status, "disconnected");
    EXPECT_FALSE(s.is_builtin);
    EXPECT_EQ(s.env, std::nullopt);
    EXPECT_EQ(s.working_dir, std::nullopt);
    EXPECT_EQ(s.config, std::nullopt);
  }

  // A second start adds nothing.
  EXPECT_EQ(run_init(f.db), kRuntimeLines);
  EXPECT_EQ(f.db->get_channels().value().size(), 1u);
  EXPECT_EQ(f.db->get_mcp_servers().value().size(), 2u);
}

TEST(DefaultData, TheDocumentsDirectoryFromTheUserDirs) {
  cmdtest::Fixture f;
  std::filesystem::create_directories(f.home.root() / "config");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // seeding reads it. The $HOME in the entry is expected to come out expanded, and the space in
  // the name to survive inside the quotes.
  std::ofstream(f.home.root() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n";
  run_init(f.db);
  EXPECT_EQ(f.db->get_mcp_servers().value()[0].args,
            "-y @modelcontextprotocol/server-filesystem \"" + (f.home.home() / "My Documents").string() + "\"");
}

TEST(DefaultData, ExistingRowsDecide) {
  // The counts are totals after the seeding. A wechat channel under another name blocks the
  // default one, so 1 remains. Two rows of other types plus the default give 3, and "WeChat" does
  // not count as "wechat" because case matters. A single MCP server, even a disabled one, keeps
  // both default servers out.
  struct Case {
    const char* what;
    const char* sql;
    size_t channels;
    size_t servers;
  };
  const Case cases[] = {
      {"a wechat channel under another name", "INSERT INTO channels (name, channel_type, status, created_at, updated_at) VALUES ('工作号', 'wechat', 'active', 't', 't')", 1, 2},
      {"only channels of other types", "INSERT INTO channels (name, channel_type, status, created_at, updated_at) VALUES ('钉钉', 'dingtalk', 'inactive', 't', 't'), ('x', 'WeChat', 'inactive', 't', 't')", 3, 2},
      {"one disabled MCP server", "INSERT INTO mcp_servers (name, server_type, command, enabled, status, is_builtin, created_at, updated_at) VALUES ('mine', 'stdio', 'uvx', 0, 'disconnected', 0, 't', 't')", 1, 1},
  };
  for (const auto& c : cases) {
    // A new database for each case, since the seeding changes the one it runs on.
    cmdtest::Fixture f;
    ASSERT_TRUE(f.db->execute_raw(c.sql)) << c.what;
    EXPECT_EQ(run_init(f.db), kRuntimeLines) << c.what;
    EXPECT_EQ(f.db->get_channels().value().size(), c.channels) << c.what;
    EXPECT_EQ(f.db->get_mcp_servers().value().size(), c.servers) << c.what;
  }
}

TEST(DefaultData, FailedReadsStillLogTheStartLines) {
  cmdtest::Fixture f;
  // With both tables gone the reads fail, yet the call must return normally and log nothing beyond
  // the usual lines.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE channels"));
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE mcp_servers"));
  EXPECT_EQ(run_init(f.db), kRuntimeLines);
}

TEST(DefaultData, FileSystemServerArgs) {
  using P = std::optional<std::filesystem::path>;
  // The documents directory wins, then the home directory, and with neither the argument is a
  // quoted "~".
  struct Case {
    P documents, home;
    std::string args;
  };
  const std::string prefix = "-y @modelcontextprotocol/server-filesystem ";
  // The last row holds a byte that is not valid UTF-8, which comes out as the replacement
  // character U+FFFD, the bytes EF BF BD. Its literals are split before "bad" because b, a and d
  // are hex digits and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"/home/u/Documents", "/home/u", prefix + "\"/home/u/Documents\""},
      {std::nullopt, "/home/u", prefix + "\"/home/u\""},
      {std::nullopt, std::nullopt, prefix + "\"~\""},
      {"/home/u/My Files", "/home/u", prefix + "\"/home/u/My Files\""},
      {"/home/u/say \"hi\"", "/home/u", prefix + "\"/home/u/say \"hi\"\""},
      {"/home/u/\xff" "bad", "/home/u", prefix + "\"/home/u/\xEF\xBF\xBD" "bad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(filesystem_server_args(c.documents, c.home), c.args);
}

}  // namespace
