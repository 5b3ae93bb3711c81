// Logs a burst of lines through a LogCenter of its own, for the tests of the
// log writer that need a process to quit or to be killed.
//
//   log_burst DB COUNT report   every 100 lines, asks get_logs for the newest
//                               row and prints "id message" on standard output
//   log_burst DB COUNT quit     logs COUNT lines, then quits as the program
//                               does: the services' stop steps, then exit 0
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/services.h"
#include "database/database.h"
#include "log_center/log_center.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: log_burst DB COUNT report|quit\n");
    return 2;
  }
  auto db = database::Database::open_at(argv[1]);
  if (!db) {
    std::fprintf(stderr, "log_burst: %s\n", db.error().c_str());
    return 1;
  }
  const long count = std::atol(argv[2]);
  const bool report = std::string(argv[3]) == "report";
  core::Services services;
  // A slow disk must not cut the drain short here: the test checks what it writes.
  log_center::install(services, *db, std::chrono::minutes(5));
  log_center::LogCenter* center = log_center::LOG_CENTER.get(services);
  for (long i = 1; i <= count; ++i) {
    center->info(log_center::LogSource::system, "burst " + std::to_string(i));
    if (report && i % 100 == 0) {
      auto rows = (*db)->get_logs(1, std::nullopt, std::nullopt);
      if (rows && !rows->empty()) {
        std::printf("%lld %s\n", static_cast<long long>(rows->front().id), rows->front().message.c_str());
        std::fflush(stdout);
      }
    }
  }
  services.stop();
  std::fflush(nullptr);
  std::_Exit(0);
}
