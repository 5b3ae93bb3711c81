#pragma once
// The shared database handle that commands, engines and the shell's services
// pass around, without the database's own header.
#include <memory>

namespace database {

class Database;

using DbHandle = std::shared_ptr<Database>;

}  // namespace database
