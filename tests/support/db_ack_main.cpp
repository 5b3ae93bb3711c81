// Writes rows one group at a time and acknowledges each group on standard
// output once its write returned, for the tests that kill it.
//
//   db_ack DB           forever: a chat row and a task row in one
//                       transaction, then the task's completion alone, then
//                       "N" (the group's number)
//   db_ack DB webhook   forever: the custom channel's message "message N"
//                       through the agent, against a loopback model that
//                       answers at once, then "N" once the reply is handed
//                       back (when the webhook would send it)
#include <cstdio>
#include <string>

#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "support/model_peer.h"

namespace {

int fail_with(const std::string& error) {
  std::fprintf(stderr, "db_ack: %s\n", error.c_str());
  return 1;
}

int rows_and_tasks(database::Database& db) {
  for (long n = 1;; ++n) {
    const std::string text = "message " + std::to_string(n);
    int64_t task = 0;
    auto grouped = db.transaction([&]() -> Status {
      if (auto r = db.add_chat_message("kill", "user", text); !r) return fail(r.error());
      auto t = db.add_task_with_type("chat", text);
      if (!t) return fail(t.error());
      task = *t;
      return {};
    });
    if (!grouped) return fail_with(grouped.error());
    if (auto s = db.complete_task(task, text); !s) return fail_with(s.error());
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}

int webhook_messages(const std::shared_ptr<database::Database>& db) {
  testing_support::ModelPeer model;
  core::Services services;
  core::CurrentServices current{services};
  log_center::install(services, db);
  auto added = db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-kill", "peer-model", 0.7, 512});
  if (!added) return fail_with(added.error());
  for (long n = 1;; ++n) {
    const std::string reply = custom_channel::process_message(db, "message " + std::to_string(n), "u-1", services);
    if (reply.starts_with("处理消息时出错")) return fail_with(reply);
    std::printf("%ld\n", n);
    std::fflush(stdout);
    if (n % 256 == 0) model.reset();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || !(mode.empty() || mode == "webhook")) {
    std::fprintf(stderr, "usage: db_ack DB [webhook]\n");
    return 2;
  }
  auto db = database::Database::open_at(argv[1]);
  if (!db) return fail_with(db.error());
  return mode.empty() ? rows_and_tasks(**db) : webhook_messages(*db);
}
