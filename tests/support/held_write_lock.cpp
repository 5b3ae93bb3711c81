/*
 * Takes SQLite's write lock by opening a transaction that writes nothing; a non-null conn_ means
 * it is held.
 */
#include "support/held_write_lock.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace testing_support {

HeldWriteLock::HeldWriteLock(const std::filesystem::path& db) {
  const bool taken = sqlite3_open_v2(db.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     sqlite3_exec(conn_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!taken) {
    // Copied before the close, which frees the connection's message. The destructor won't run
    // after this throw, so the handle is closed here.
    const std::string why = sqlite3_errmsg(conn_);
    sqlite3_close(conn_);
    conn_ = nullptr;
    throw std::runtime_error("writer of " + db.string() + ": " + why);
  }
}

HeldWriteLock::~HeldWriteLock() { release(); }

void HeldWriteLock::release() {
  if (!conn_) return;
  sqlite3_exec(conn_, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(conn_);
  conn_ = nullptr;
}

}  // namespace testing_support
