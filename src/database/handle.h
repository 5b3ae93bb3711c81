#pragma once
// The shared database handle that commands, engines and the shell's services
// pass around, without the database's own header.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace database {

class Database;

using DbHandle = std::shared_ptr<Database>;

// One `logs` row from a caller with nothing to do when it cannot be written;
// without a database nothing is written.
void log_row(const DbHandle& db, std::string_view source, std::string_view level, std::string_view message);

// Writes each message as an "error" row under `source`, as log_row does: the
// error row a channel gives core::TaskGroup for its failed coroutines.
std::function<void(const std::string& message)> error_rows(DbHandle db, std::string_view source);

}  // namespace database
