// Writes chat rows one group at a time and acknowledges each group on
// standard output once its write returned, for the test that kills it.
//
//   db_ack DB   forever: a chat row and a task row in one transaction, then
//               the task's completion alone, then "N" (the group's number)
#include <cstdio>
#include <string>

#include "database/database.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: db_ack DB\n");
    return 2;
  }
  auto db = database::Database::open_at(argv[1]);
  if (!db) {
    std::fprintf(stderr, "db_ack: %s\n", db.error().c_str());
    return 1;
  }
  for (long n = 1;; ++n) {
    const std::string text = "message " + std::to_string(n);
    int64_t task = 0;
    auto grouped = (*db)->transaction([&]() -> Status {
      if (auto r = (*db)->add_chat_message("kill", "user", text); !r) return fail(r.error());
      auto t = (*db)->add_task_with_type("chat", text);
      if (!t) return fail(t.error());
      task = *t;
      return {};
    });
    if (!grouped) {
      std::fprintf(stderr, "db_ack: %s\n", grouped.error().c_str());
      return 1;
    }
    if (auto s = (*db)->complete_task(task, text); !s) {
      std::fprintf(stderr, "db_ack: %s\n", s.error().c_str());
      return 1;
    }
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}
