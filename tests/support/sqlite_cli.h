#pragma once
// Builds and inspects database files with the sqlite3 command-line shell, so
// that fixtures of older file layouts are made by a program other than the
// one under test; and holds a reader or the write lock on one, as another
// program would.
#include <filesystem>
#include <string>

struct sqlite3;

namespace testing_support {

// Runs the shell on db with script on its standard input (batch mode, stop
// at the first error) and answers its standard output. Throws
// std::runtime_error with the shell's messages when it fails.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& script);

// Another program's transaction on a connection of its own on db, begun by
// the constructor and held until end() or the destructor. Throws
// std::runtime_error when it cannot begin.
class HeldTransaction {
 public:
  ~HeldTransaction();
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  void end();

 protected:
  HeldTransaction(const std::filesystem::path& db, bool write, const char* begin);

 private:
  sqlite3* conn_ = nullptr;
};

// A read transaction: no copy of the write-ahead log can pass the frames
// written after it began.
class HeldReader : public HeldTransaction {
 public:
  explicit HeldReader(const std::filesystem::path& db);
};

// The write lock, as the sqlite3 shell holds it after BEGIN IMMEDIATE:
// every other connection's write waits for it until its busy time-out,
// then fails with "database is locked"; reads go on.
class HeldWriteLock : public HeldTransaction {
 public:
  explicit HeldWriteLock(const std::filesystem::path& db);
};

}  // namespace testing_support
