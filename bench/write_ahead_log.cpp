// The size of the database's write-ahead log (vantrel.db-wal) while another
// connection holds a read transaction through a load of custom channel
// messages, after the reader ends and more messages come, and after the
// program quits the way it does (the stop steps, then _Exit, no close).
// The loopback model peer answers at once; the home is on the machine's
// disk (TMPDIR, else /tmp), as for bench_channel_message.
// Usage: bench_write_ahead_log [messages] [reader seconds] [messages after]
//                              [seconds after]       (2000 60 300 20)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/database.h"
#include "lib/services.h"
#include "log_center/log_center.h"
#include "machine_load.h"
#include "support/model_peer.h"
#include "support/quiet_stderr.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double megabytes(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0.0 : double(n) / 1e6;
}

struct Args {
  int messages = 2000, reader_seconds = 60, after_messages = 300, after_seconds = 20;
};

// A second connection, as another program would hold one: a read
// transaction begun before the load and ended after `seconds`.
void hold_reader(const std::filesystem::path& file, int seconds, std::atomic<bool>& began) {
  testing_support::HeldReader reader(file);
  began = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Runs in a child of its own, since it ends the way the program does.
[[noreturn]] void load(const Args& a, const std::filesystem::path& file) {
  testing_support::QuietStderr quiet;
  testing_support::ModelPeer model;
  core::Services services;
  core::CurrentServices current{services};
  auto db = database::Database::open().value();
  lib::add_database_stop(services, db);
  log_center::install(services, db);
  (void)db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-bench", "peer-model", 0.7, 512});
  const std::filesystem::path wal = file.string() + "-wal";

  std::atomic<bool> began{false}, sampling{true};
  std::atomic<double> largest{0};
  std::thread sampler([&] {
    while (sampling) {
      if (const double mb = megabytes(wal); mb > largest) largest = mb;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread reader(hold_reader, file, a.reader_seconds, std::ref(began));
  while (!began) std::this_thread::yield();
  int n = 0;
  const auto message = [&] {
    (void)custom_channel::process_message(db, "今天北京天气怎么样？", "u-" + std::to_string(n++), services);
    if (n % 256 == 0) model.reset();
  };
  const auto start = SteadyClock::now();
  for (int i = 0; i < a.messages; ++i) message();
  const double load_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  reader.join();
  sampling = false;
  sampler.join();
  const double at_end = megabytes(wal);
  for (int i = 0; i < a.after_messages; ++i) message();
  const double after_messages = megabytes(wal);
  std::this_thread::sleep_for(std::chrono::seconds(a.after_seconds));
  std::printf("%-48s %9.1f\n", "largest while the reader held it", largest.load());
  std::printf("%-48s %9.1f\n", "once the reader and the load ended", at_end);
  std::printf("%-48s %9.1f\n", ("after " + std::to_string(a.after_messages) + " more messages").c_str(),
              after_messages);
  std::printf("%-48s %9.1f\n", ("and " + std::to_string(a.after_seconds) + " s later").c_str(), megabytes(wal));
  std::printf("(the load: %d messages in %.1f s)\n", a.messages, load_seconds);
  std::fflush(stdout);
  lib::finish(services, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  int* fields[] = {&a.messages, &a.reader_seconds, &a.after_messages, &a.after_seconds};
  for (int i = 1; i < argc && i <= 4; ++i) *fields[i - 1] = std::atoi(argv[i]);
  testing_support::TempHome home;
  const std::filesystem::path file = home.config_dir() / "vantrel.db";
  std::printf("\n%-48s %9s\n",
              ("-wal file, a reader held " + std::to_string(a.reader_seconds) + " s over " +
               std::to_string(a.messages) + " messages")
                  .c_str(),
              "MB");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) load(a, file);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("%-48s %9.1f\n", "after the program quit", megabytes(file.string() + "-wal"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("(the load ended with status %d)\n", status);
  bench_support::print_machine_load();
  return 0;
}
