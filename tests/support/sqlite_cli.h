#pragma once
// Builds and inspects database files with the sqlite3 command-line shell, so
// that fixtures of older file layouts are made by a program other than the
// one under test; and holds a reader on one, as another program would.
#include <filesystem>
#include <string>

struct sqlite3;

namespace testing_support {

// Runs the shell on db with script on its standard input (batch mode, stop
// at the first error) and answers its standard output. Throws
// std::runtime_error with the shell's messages when it fails.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& script);

// A read transaction of a connection of its own on db, begun by the
// constructor and held until end() or the destructor: no copy of the
// write-ahead log can pass the frames written after it began. Throws
// std::runtime_error when it cannot begin.
class HeldReader {
 public:
  explicit HeldReader(const std::filesystem::path& db);
  ~HeldReader();
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;
  void end();

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace testing_support
