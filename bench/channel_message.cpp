// One message at a time through each channel's handler, with the loopback
// model peer answering at once and the platform peers taking the replies:
// the DingTalk robot message, the Feishu message event and the custom
// channel's message. The home is on the machine's disk (TMPDIR, else /tmp),
// where the database's commits wait for it as they do for a user.
// Prints messages per second and the 50th and 99th percentile of one
// message, beside the machine's load.
// Usage: bench_channel_message [messages per channel] [dingtalk|feishu|webhook]
// (strace -c -f over a run with N messages less a run with 0 gives the
// system calls of N messages.)
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/seen_ids.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/database.h"
#include "dingtalk/bot_message.h"
#include "feishu/feishu_events.h"
#include "feishu/feishu_status.h"
#include "log_center/log_center.h"
#include "machine_load.h"
#include "support/dingtalk_peer.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/model_peer.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
};

// `warm` untimed messages, then `count` timed ones, one after the other.
Figures run(const std::function<void()>& one, int count, int warm = 20) {
  for (int i = 0; i < warm && count > 0; ++i) one();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto at = Clock::now();
    one();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.per_second = double(count) / seconds;
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// A home, a database with the peer's model, the log writer and a debug-log
// directory of its own, as the program has them.
struct Home {
  testing_support::TempHome home;
  std::filesystem::path log_dir = testing_support::make_temp_dir("channel-bench");
  testing_support::ModelPeer model;
  testing_support::ScopedEnv env;
  core::Services services;
  core::CurrentServices current{services};
  std::shared_ptr<database::Database> db;
  int n = 0;

  Home() {
    core::set_debug_log_dir(log_dir);
    db = database::Database::open().value();
    log_center::install(services, db);
    (void)db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-bench", "peer-model", 0.7, 512});
  }
  ~Home() {
    services.stop();
    core::set_debug_log_dir({});
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }
  // The peers keep every request; forget them now and then.
  bool tidy() {
    if (++n % 256 != 0) return false;
    model.reset();
    return true;
  }
};

Figures dingtalk_messages(int count) {
  Home h;
  testing_support::DingTalkPeer peer;
  h.env.no_proxy().endpoint(core::kDingtalkApi, peer.origin());
  feishu::SharedStatus status;
  core::SeenIds processed;
  const dingtalk::DingTalkConfig config{peer.options().client_id, peer.options().client_secret};
  const std::string webhook = peer.session_webhook();
  return run(
      [&] {
        nlohmann::json m = {{"conversationType", "1"}, {"msgId", "bench-" + std::to_string(h.n)}, {"msgtype", "text"},
                            {"senderNick", "小明"},    {"senderStaffId", "staff-1"},             {"sessionWebhook", webhook},
                            {"text", {{"content", "今天北京天气怎么样？"}}}};
        dingtalk::handle_bot_message(m.dump(), config, h.db, status, processed);
        if (h.tidy()) peer.reset();
      },
      count);
}

Figures feishu_messages(int count) {
  Home h;
  testing_support::FeishuPeer peer;
  h.env.no_proxy().endpoint(core::kFeishuApi, peer.origin());
  feishu::SharedStatus status;
  core::SeenIds processed;
  const feishu::FeishuConfig config{"cli_bench", "secret", std::nullopt, std::nullopt};
  return run(
      [&] {
        nlohmann::json e;
        e["schema"] = "2.0";
        e["header"] = {{"event_id", "ev-" + std::to_string(h.n)}, {"event_type", "im.message.receive_v1"},
                       {"app_id", config.app_id}};
        e["event"]["sender"] = {{"sender_id", {{"open_id", "ou_sender"}}}, {"sender_type", "user"}};
        e["event"]["message"] = {{"message_id", "om-" + std::to_string(h.n)}, {"chat_id", "oc_chat"},
                                 {"chat_type", "p2p"},                        {"message_type", "text"},
                                 {"content", nlohmann::json{{"text", "今天北京天气怎么样？"}}.dump()}};
        feishu::handle_event_message(e.dump(), config, h.db, status, processed);
        if (h.tidy()) peer.reset();
      },
      count);
}

Figures webhook_messages(int count) {
  Home h;
  return run(
      [&] {
        (void)custom_channel::process_message(h.db, "今天北京天气怎么样？", "u-1", h.services);
        h.tidy();
      },
      count);
}

const char* filesystem_of(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  return fs.f_type == 0x01021994 ? "tmpfs (memory)" : "disk";
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  testing_support::QuietStderr quiet;
  struct Row {
    const char* channel;
    const char* label;
    Figures (*measure)(int);
  };
  const Row rows[] = {
      {"dingtalk", "DingTalk robot message", dingtalk_messages},
      {"feishu", "Feishu message event", feishu_messages},
      {"webhook", "custom channel message", webhook_messages},
  };
  const auto tmp = std::filesystem::temp_directory_path();
  std::printf("\n%-34s %12s %9s %9s\n",
              ("One message at a time, " + std::to_string(count) + " each").c_str(), "messages/s", "p50 ms", "p99 ms");
  for (const Row& r : rows) {
    if (!only.empty() && only != r.channel) continue;
    const Figures f = r.measure(count);
    std::printf("%-34s %12.1f %9.2f %9.2f\n", r.label, f.per_second, f.p50_ms, f.p99_ms);
  }
  std::printf("home and database in %s: %s\n", tmp.c_str(), filesystem_of(tmp));
  bench_support::print_machine_load();
  return 0;
}
