#pragma once
// Another program's write transaction on a database file, as the sqlite3
// shell holds one after BEGIN IMMEDIATE: every other connection's write
// waits for it until its busy time-out, then fails with "database is
// locked"; reads go on.
#include <filesystem>

struct sqlite3;

namespace testing_support {

// Taken by the constructor (throws std::runtime_error when it cannot be),
// held until release() or the destructor, on a connection of its own.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::filesystem::path& db);
  ~HeldWriteLock();
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void release();

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace testing_support
