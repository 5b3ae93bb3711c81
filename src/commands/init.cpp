/*
 * Seeds the database with starter records and then logs that the application is up. The channel
 * and the servers are checked separately: each check reads its table first and adds records when
 * it finds them lacking, so a repeated start leaves existing ones alone. A failed read adds
 * nothing.
 */
#include "commands/init.h"

#include <algorithm>

#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "core/dirs.h"

namespace commands::init {

// For example, without a Documents directory and with home /home/a the result is -y
// @modelcontextprotocol/server-filesystem "/home/a".
std::string filesystem_server_args(const std::optional<std::filesystem::path>& documents,
                                   const std::optional<std::filesystem::path>& home) {
  std::string dir = documents ? core::utf8_sanitize(documents->string())
                              : home ? core::utf8_sanitize(home->string()) : std::string("~");
  return "-y @modelcontextprotocol/server-filesystem \"" + dir + "\"";
}

void init_default_data(const std::shared_ptr<database::Database>& db) {
  if (auto channels = db->get_channels()) {
    const bool has_wechat = std::any_of(channels->begin(), channels->end(),
                                        [](const database::Channel& c) { return c.channel_type == "wechat"; });
    if (!has_wechat) {
      (void)db->add_channel({"我的微信", "wechat", std::nullopt, "微信消息通道，扫码登录后可接收和回复消息"});
    }
  }

  // One stored server of whatever kind keeps both defaults from being written. Once the last is
  // deleted, the next start writes both again.
  if (auto servers = db->get_mcp_servers(); servers && servers->empty()) {
    database::McpServerInput files;
    files.name = "文件系统";
    files.description = "提供文件读写、目录操作等文件系统相关工具";
    files.server_type = "stdio";
    files.command = "npx";
    files.args = filesystem_server_args(core::documents_dir(), core::home_dir());
    (void)db->add_mcp_server(files);

    database::McpServerInput memory;
    memory.name = "内存存储";
    memory.description = "提供临时键值存储，用于会话间数据传递";
    memory.server_type = "stdio";
    memory.command = "npx";
    memory.args = "-y @modelcontextprotocol/server-memory";
    (void)db->add_mcp_server(memory);
  }

  log_center::log_info(log_center::LogSource::runtime, "应用启动完成");
  log_center::log_info(log_center::LogSource::runtime, "数据库初始化成功");
}

}  // namespace commands::init
