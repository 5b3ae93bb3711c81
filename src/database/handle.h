#pragma once
// The shared database handle that commands, engines and the shell's services
// pass around, without the database's own header.
#include <memory>
#include <string>
#include <string_view>

namespace database {

class Database;

using DbHandle = std::shared_ptr<Database>;

// One `logs` row from a caller with nothing to do when it cannot be written;
// without a database nothing is written.
void log_row(const DbHandle& db, std::string_view source, std::string_view level, std::string_view message);

}  // namespace database
