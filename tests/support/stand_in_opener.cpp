/*
 * Writes a shell script named xdg-open into a fresh folder and puts that folder first on PATH, so
 * a program started afterwards finds it before the real one. Test and script share only small
 * files in the folder: the script appends to the record and reads the pause and the exit code anew
 * on each run, taking 0 for a missing one.
 */
#include "support/stand_in_opener.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>

#include "support/temp_home.h"

namespace testing_support {

StandInOpener::StandInOpener() {
  bin_ = make_temp_dir("opener-bin");
  auto script = bin_ / "xdg-open";
  // The exit code lives in a file so a test can change it between runs.
  std::ofstream(script) << "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (bin_ / "opened").string()
                        << "\"; done\n"
                           "sleep \"$(cat \"" << (bin_ / "pause").string() << "\" 2>/dev/null || echo 0)\"\n"
                           "code=$(cat \"" << (bin_ / "code").string() << "\" 2>/dev/null || echo 0)\n"
                           "[ \"$code\" = 0 ] || echo 'no handler for this address' >&2\n"
                           "exit $code\n";
  // A file made by ofstream has no execute bit, and running it from PATH needs one.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  old_path_ = old ? old : "/usr/bin:/bin";
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
}

StandInOpener::~StandInOpener() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(bin_, ec);
}

void StandInOpener::exit_with(int code) { std::ofstream(bin_ / "code") << code << "\n"; }

void StandInOpener::pause_first(std::chrono::milliseconds pause) {
  // The padding keeps the fraction right: 1050 ms gives 1.050, not 1.50.
  std::ofstream(bin_ / "pause") << pause.count() / 1000 << "." << std::setw(3) << std::setfill('0')
                                << pause.count() % 1000 << "\n";
}

std::vector<std::string> StandInOpener::opened() const {
  std::vector<std::string> lines;
  std::ifstream in(bin_ / "opened");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
