#pragma once
// The default data written at every start: a "wechat" channel when there is
// none of that type, and two MCP servers started through npx (a file-system
// server on the Documents directory and a memory server) when no MCP server
// is stored at all. Then the two "runtime" start-up lines.
//
// Runs on the main thread inside the setup step; every failure is ignored.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace database {
class Database;
}

namespace commands::init {

void init_default_data(const std::shared_ptr<database::Database>& db);

// The args of the default file-system server: the package, a blank and the
// directory between two double quotes (the Documents directory, else home,
// else "~"), the path's invalid UTF-8 replaced and nothing escaped.
std::string filesystem_server_args(const std::optional<std::filesystem::path>& documents,
                                   const std::optional<std::filesystem::path>& home);

}  // namespace commands::init
