#pragma once
// Builds and inspects database files with the sqlite3 command-line shell, so
// that fixtures of older file layouts are made by a program other than the
// one under test.
#include <filesystem>
#include <string>

namespace testing_support {

// Runs the shell on db with script on its standard input (batch mode, stop
// at the first error) and answers its standard output. Throws
// std::runtime_error with the shell's messages when it fails.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& script);

}  // namespace testing_support
