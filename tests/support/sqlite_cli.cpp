/*
 * Reaches a database in two ways: through the sqlite3 shell run by popen, with input and errors in
 * temporary files and output on the pipe, and through a connection that begins a transaction and
 * keeps it. The reader and the write lock differ only in the open flags and the SQL that begins
 * them.
 */
#include "support/sqlite_cli.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/temp_home.h"

namespace testing_support {

namespace {

// Quotes for the shell: each ' closes the string, adds an escaped quote and opens the string
// again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string sqlite_cli(const std::filesystem::path& db, const std::string& script) {
  auto dir = make_temp_dir("sqlite-cli");
  auto input = dir / "script.sql";
  auto errors = dir / "stderr.txt";
  std::ofstream(input) << script;
  std::string command = "sqlite3 -batch -bail " + quote(db.string()) + " < " +
                        quote(input.string()) + " 2> " + quote(errors.string());
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run sqlite3");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  std::ifstream err_in(errors);
  std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sqlite3 failed: " + err);
  }
  return out;
}

HeldTransaction::HeldTransaction(const std::filesystem::path& db, bool write, const char* begin) {
  const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  const bool begun = sqlite3_open_v2(db.c_str(), &conn_, flags, nullptr) == SQLITE_OK &&
                     sqlite3_exec(conn_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!begun) {
    // Read before end(), which closes the connection the message belongs to.
    const std::string why = sqlite3_errmsg(conn_);
    end();
    throw std::runtime_error((write ? "writer of " : "reader of ") + db.string() + ": " + why);
  }
}

HeldTransaction::~HeldTransaction() { end(); }

// Clearing conn_ makes a second call, such as the destructor's after end(), do nothing.
void HeldTransaction::end() {
  if (!conn_) return;
  sqlite3_exec(conn_, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(conn_);
  conn_ = nullptr;
}

// BEGIN alone takes no lock; the SELECT starts the read and so fixes the snapshot.
HeldReader::HeldReader(const std::filesystem::path& db)
    : HeldTransaction(db, false, "BEGIN; SELECT COUNT(*) FROM sqlite_schema;") {}

HeldWriteLock::HeldWriteLock(const std::filesystem::path& db) : HeldTransaction(db, true, "BEGIN IMMEDIATE;") {}

}  // namespace testing_support
