// Our channels beside the platforms' pinned SDKs doing the same job, in one
// run: the peers (model, Feishu, DingTalk) live in this process; the
// measured side, ours (this program again, with --ours) or the SDK's
// (tests/peers/sdk_channel_jobs.mjs), is a child pinned alone to two cores,
// the peers kept off them. Ours and the SDK's take turns pair by pair (the
// first of a pair alternating), and each row prints the medians of the
// pairs and their ratio, beside the machine's load.
//
// Rows: Feishu replies/s in a burst of events and event to acknowledgement
// one at a time; DingTalk replies/s in a burst of robot messages and
// CALLBACK to acknowledgement with one in flight; the custom webhook's
// requests/s with 1 and 16 clients; the transports alone (Feishu frames
// with a no-op handler, DingTalk CALLBACKs of another topic).
//
// Usage: bench_sdk_comparison [pairs (7)] [measured cores (6,7)] [only: feishu|dingtalk|webhook|transport|feishu-transport|dingtalk-transport]
// SORVANE_BENCH_OURS_UNDER="strace -c -f -o FILE" (or perf record ...) runs
// ours under that tool, for its system calls or its profile;
// SORVANE_BENCH_OURS_PROGRAM=PATH runs another build of this program as
// ours (an older commit's, for a before and after).
// The home of ours is on the machine's disk (TMPDIR, else /tmp), as a
// user's is. Needs node and tests/peers/node_modules (tests/peers/install.sh).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel_limits.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/database.h"
#include "dingtalk/stream.h"
#include "dingtalk/stream_frame.h"
#include "feishu/feishu_frame.h"
#include "feishu/feishu_ws.h"
#include "feishu_event_frame.h"
#include "log_center/log_center.h"
#include "machine_load.h"
#include "support/dingtalk_peer.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/model_peer.h"
#include "support/ports.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::DingTalkPeer;
using testing_support::FeishuPeer;
using testing_support::WsFrame;

const std::filesystem::path kPeers = std::filesystem::path(SORVANE_SOURCE_DIR) / "tests" / "peers";
constexpr const char* kAppId = "cli_a1b2c3d4e5f60718";  // the form the Feishu SDK accepts
constexpr const char* kOtherTopic = "/v1.0/card/instances/callback";
constexpr int kBurst = 400;
constexpr int kOneAtATime = 60;
constexpr int kTransportBatch = 2000;
constexpr auto kWebhookLength = 2s;
constexpr auto kLimit = 60s;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Waits until `count()` reaches n; false after the limit.
bool wait_until(const std::function<std::size_t()>& count, std::size_t n, std::chrono::milliseconds limit = kLimit) {
  const auto until = Clock::now() + limit;
  while (count() < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// ---- ours, as the child ----------------------------------------------------

// The program's pieces for one channel: a home on disk, the database with
// the peer's model, the log writer and debug-log files, as a user has them.
int run_ours(const std::string& job, const json& o) {
  testing_support::QuietStderr quiet;
  testing_support::TempHome home;
  testing_support::ScopedEnv env;
  env.no_proxy();
  if (o.contains("feishu")) env.endpoint(core::kFeishuApi, o["feishu"].get<std::string>());
  if (o.contains("dingtalk")) env.endpoint(core::kDingtalkApi, o["dingtalk"].get<std::string>());
  core::set_debug_log_dir(home.data_dir() / "debug");
  core::Services services;
  core::CurrentServices current{services};
  auto opened = database::Database::open();
  if (!opened) return 2;
  auto db = *opened;
  log_center::install(services, db);
  if (!db->add_ai_model(database::AiModelInput{"peer", "openai", o.value("model", ""), "sk-bench", "peer-model", 0.7, 512})) {
    return 2;
  }
  std::unique_ptr<feishu::FeishuWSManager> feishu_ws;
  std::unique_ptr<dingtalk::DingTalkWSManager> dingtalk_ws;
  if (job == "feishu" || job == "feishu-noop") {
    feishu::FeishuWSManager::Options options;
    if (job == "feishu-noop") {
      options.handler = [](const std::string&, const feishu::FeishuConfig&, const database::DbHandle&,
                           feishu::SharedStatus&, core::SeenIds&) {};
    }
    feishu_ws = std::make_unique<feishu::FeishuWSManager>(std::move(options));
    feishu_ws->start(feishu::FeishuConfig{kAppId, "bench-secret", std::nullopt, std::nullopt}, db);
  } else if (job == "dingtalk" || job == "dingtalk-noop") {
    dingtalk_ws = std::make_unique<dingtalk::DingTalkWSManager>();
    dingtalk_ws->start(dingtalk::DingTalkConfig{o.value("client_id", ""), o.value("client_secret", "")}, db);
  } else if (job == "webhook") {
    custom_channel::CustomChannelConfig c;
    c.name = "bench";
    c.mode = custom_channel::ChannelMode::http_webhook;
    c.webhook_port = static_cast<uint16_t>(o.value("port", 0));
    if (!custom_channel::start(db, c, services)) return 2;
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (char byte; ::read(STDIN_FILENO, &byte, 1) > 0;) {
  }
  if (feishu_ws) feishu_ws->shutdown();
  if (dingtalk_ws) dingtalk_ws->shutdown();
  if (job == "webhook") custom_channel::stop(services);
  std::_Exit(0);
}

// ---- the driver ------------------------------------------------------------

// A measured child: argv run under taskset on the measured cores, its
// standard input a pipe whose close ends it.
class Child {
 public:
  Child(const std::string& cores, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "taskset", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's "ready" line.
  bool ready(std::chrono::milliseconds limit = 30s) {
    std::string line;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) return false;
      if (c == '\n') {
        if (line == "ready") return true;
        line.clear();
      } else {
        line += c;
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

struct Peers {
  testing_support::ModelPeer model;
  FeishuPeer feishu;
  DingTalkPeer dingtalk;
  std::atomic<uint64_t> next{0};  // message numbers, unique in the run

  Peers() {
    feishu.fixture().ws_route(FeishuPeer::kWsPath, testing_support::WsScript());
    dingtalk.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), testing_support::WsScript());
  }
  json options(uint16_t port = 0) {
    return {{"feishu", feishu.origin()},
            {"dingtalk", dingtalk.origin()},
            {"model", model.base_url()},
            {"port", port},
            {"app_id", kAppId},
            {"app_secret", "bench-secret"},
            {"client_id", dingtalk.options().client_id},
            {"client_secret", dingtalk.options().client_secret},
            {"topic", kOtherTopic}};
  }
  void reset() {
    model.reset();
    feishu.fixture().reset();
    feishu.fixture().ws_route(FeishuPeer::kWsPath, testing_support::WsScript());
    dingtalk.reset();
    dingtalk.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), testing_support::WsScript());
  }

  std::string feishu_event(bool message) {
    const uint64_t n = ++next;
    json e;
    e["schema"] = "2.0";
    e["header"] = {{"event_id", "ev-" + std::to_string(n)}, {"event_type", "im.message.receive_v1"},
                   {"create_time", "1767225600000"}, {"token", ""}, {"app_id", kAppId}, {"tenant_key", "tenant"}};
    e["event"]["sender"] = {{"sender_id", {{"open_id", "ou_sender"}}}, {"sender_type", "user"}};
    e["event"]["message"] = {{"message_id", "om_" + std::to_string(n)}, {"chat_id", "oc_chat"},
                             {"chat_type", "p2p"},                   {"message_type", "text"},
                             {"content", json{{"text", "今天北京天气怎么样？"}}.dump()}};
    if (!message) e["event"] = json::object();
    return bench_support::feishu_event_frame(n, e.dump());
  }

  std::string dingtalk_callback(bool robot, const std::string& webhook) {
    const uint64_t n = ++next;
    json data = {{"conversationType", "1"}, {"msgId", "bench-" + std::to_string(n)}, {"msgtype", "text"},
                 {"senderNick", "小明"},    {"senderStaffId", "staff-1"},             {"sessionWebhook", webhook},
                 {"robotCode", dingtalk.options().client_id}, {"conversationId", "cid-bench"},
                 {"text", {{"content", "今天北京天气怎么样？"}}}};
    if (!robot) data = {{"outTrackId", "card-" + std::to_string(n)}, {"value", "{}"}};
    return json{{"specVersion", "1.0"},
                {"type", "CALLBACK"},
                {"headers",
                 {{"appId", "app-1"},
                  {"contentType", "application/json"},
                  {"messageId", "c-" + std::to_string(n)},
                  {"time", "1767229200001"},
                  {"topic", robot ? std::string(dingtalk::kBotMessageTopic) : std::string(kOtherTopic)}}},
                {"data", data.dump()}}
        .dump();
  }
};

// What one run of a side measures, by row name.
using Figures = std::map<std::string, double>;

struct Side {
  const char* name;
  std::function<std::unique_ptr<Child>(const std::string& job, const json& options)> spawn;
};

// Frames the peer received on its socket.
std::size_t frames(testing_support::WebFixture& f) { return f.ws_frames().size(); }

// Acknowledgements among them: Feishu's data frames (not its pings), and
// DingTalk's text frames.
std::size_t feishu_acks(testing_support::WebFixture& f) {
  std::size_t n = 0;
  for (const auto& r : f.ws_frames()) {
    if (r.frame.kind != WsFrame::Kind::binary) continue;
    auto frame = feishu::decode_frame(r.frame.data);
    n += frame && frame->method == feishu::kDataFrame;
  }
  return n;
}
std::size_t dingtalk_acks(testing_support::WebFixture& f) {
  std::size_t n = 0;
  for (const auto& r : f.ws_frames()) n += r.frame.kind == WsFrame::Kind::text;
  return n;
}

// The link is up when the socket is open; the frames it sends on opening
// (a first ping) are left to arrive.
bool linked(testing_support::WebFixture& f) {
  if (!f.wait_for_ws_open(1, 30s)) return false;
  std::this_thread::sleep_for(300ms);
  return true;
}

void drop(testing_support::WebFixture& f, const std::string& path) {
  f.ws_drop(path);
  f.wait_for_ws_open(0, 5s);
}

bool feishu_job(Peers& p, Child& child, bool measured, Figures& out) {
  auto& fx = p.feishu.fixture();
  if (!child.ready() || !linked(fx)) return false;
  auto replies = [&] { return p.feishu.request_count(FeishuPeer::Route::reply); };
  auto acks = [&] { return feishu_acks(fx); };
  // Warm: a few messages, one at a time; then one at a time, the event to
  // its acknowledgement, each once the one before is acknowledged and
  // answered.
  std::vector<double> ack_ms;
  for (int i = 0; i < 10 + kOneAtATime; ++i) {
    const auto at = Clock::now();
    fx.ws_send(FeishuPeer::kWsPath, WsFrame::binary(p.feishu_event(true)));
    if (!wait_until(acks, std::size_t(i + 1))) return false;
    if (i >= 10) ack_ms.push_back(ms_since(at));
    if (!wait_until(replies, std::size_t(i + 1))) return false;
  }
  // The burst.
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(p.feishu_event(true));
  const std::size_t want = replies() + kBurst;
  const auto at = Clock::now();
  for (auto& f : burst) fx.ws_send(FeishuPeer::kWsPath, WsFrame::binary(std::move(f)));
  if (!wait_until(replies, want, 120s)) return false;
  const double burst_ms = ms_since(at);
  if (measured) {
    out["feishu_burst"] = kBurst * 1000.0 / burst_ms;
    out["feishu_ack"] = median(ack_ms);
  }
  drop(fx, FeishuPeer::kWsPath);
  return true;
}

bool dingtalk_job(Peers& p, Child& child, bool measured, Figures& out) {
  auto& fx = p.dingtalk.fixture();
  const std::string path(DingTalkPeer::kStreamPath);
  if (!child.ready() || !linked(fx)) return false;
  const std::string webhook = p.dingtalk.session_webhook();
  auto replies = [&] { return p.dingtalk.request_count(DingTalkPeer::kWebhookPath); };
  auto acks = [&] { return dingtalk_acks(fx); };
  for (int i = 0; i < 10; ++i) {
    fx.ws_send(path, WsFrame::text(p.dingtalk_callback(true, webhook)));
    if (!wait_until(replies, std::size_t(i + 1))) return false;
  }
  if (!wait_until(acks, 10)) return false;
  // One in flight: each CALLBACK sent once the one before is acknowledged.
  std::vector<double> ack_ms;
  for (int i = 0; i < kOneAtATime; ++i) {
    const auto at = Clock::now();
    fx.ws_send(path, WsFrame::text(p.dingtalk_callback(true, webhook)));
    if (!wait_until(acks, std::size_t(11 + i))) return false;
    ack_ms.push_back(ms_since(at));
  }
  if (!wait_until(replies, 10 + kOneAtATime)) return false;
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(p.dingtalk_callback(true, webhook));
  const std::size_t want = replies() + kBurst;
  const auto at = Clock::now();
  for (auto& f : burst) fx.ws_send(path, WsFrame::text(std::move(f)));
  if (!wait_until(replies, want, 120s)) return false;
  const double burst_ms = ms_since(at);
  if (measured) {
    out["dingtalk_burst"] = kBurst * 1000.0 / burst_ms;
    out["dingtalk_ack"] = median(ack_ms);
  }
  drop(fx, path);
  return true;
}

// Frames acknowledged per second in a batch pushed at once.
bool transport_job(testing_support::WebFixture& fx, const std::string& path, Child& child,
                   const std::function<WsFrame()>& frame, double& per_second) {
  if (!child.ready() || !linked(fx)) return false;
  for (int round = 0; round < 2; ++round) {  // the first warms
    std::vector<WsFrame> batch;
    for (int i = 0; i < kTransportBatch; ++i) batch.push_back(frame());
    const std::size_t want = frames(fx) + kTransportBatch;
    const auto at = Clock::now();
    for (auto& f : batch) fx.ws_send(path, std::move(f));
    if (!fx.wait_for_ws_frames(want, kLimit)) return false;
    per_second = kTransportBatch * 1000.0 / ms_since(at);
  }
  drop(fx, path);
  return true;
}

// One request on a new connection, read until the server closes; true for
// a 200.
bool round_trip(uint16_t port, const std::string& request) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 200");
}

struct Load {
  double per_second = 0, p50_ms = 0;
  std::size_t failed = 0;
};

Load webhook_load(uint16_t port, int clients, std::chrono::milliseconds length) {
  const std::string body = R"({"message":"今天北京天气怎么样？","user_id":"u-1"})";
  const std::string request = "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::vector<double>> took(clients);
  std::atomic<std::size_t> failed{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < until) {
        const auto at = Clock::now();
        if (!round_trip(port, request)) ++failed;
        took[c].push_back(ms_since(at));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& t : took) all.insert(all.end(), t.begin(), t.end());
  Load l;
  l.per_second = double(all.size() - std::min(all.size(), failed.load())) / std::chrono::duration<double>(length).count();
  l.p50_ms = median(all);
  l.failed = failed;
  return l;
}

bool webhook_job(Peers& p, uint16_t port, Child& child, bool measured, Figures& out) {
  if (!child.ready()) return false;
  for (int i = 0; i < 200; ++i) {
    const int fd = test_support::connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)webhook_load(port, 4, 500ms);  // warm
  p.model.reset();
  const Load one = webhook_load(port, 1, kWebhookLength);
  p.model.reset();
  const Load sixteen = webhook_load(port, 16, kWebhookLength);
  if (one.failed || sixteen.failed) return false;
  if (measured) {
    out["webhook_1"] = one.per_second;
    out["webhook_16"] = sixteen.per_second;
    out["webhook_16_p50"] = sixteen.p50_ms;
  }
  return true;
}

struct RowSpec {
  const char* key;
  const char* label;
  const char* unit;
};

const RowSpec kRows[] = {
    {"feishu_burst", "Feishu: replies/s, burst of 400 events", "/s"},
    {"feishu_ack", "Feishu: event to ack, one at a time, p50", "ms"},
    {"dingtalk_burst", "DingTalk: replies/s, burst of 400 robot messages", "/s"},
    {"dingtalk_ack", "DingTalk: CALLBACK to ack, one in flight, p50", "ms"},
    {"webhook_1", "custom webhook, 1 client: requests/s", "/s"},
    {"webhook_16", "custom webhook, 16 clients: requests/s", "/s"},
    {"webhook_16_p50", "custom webhook, 16 clients: p50", "ms"},
    {"feishu_frames", "transport: Feishu frames acked/s, no-op handler", "/s"},
    {"dingtalk_frames", "transport: DingTalk CALLBACKs (other topic) acked/s", "/s"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--ours") {
    return run_ours(argv[2], json::parse(argc > 3 ? argv[3] : "{}"));
  }
  // scripts/bench.sh hands every program the benchmark library's flags;
  // they are not ours.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--benchmark")) args.push_back(argv[i]);
  }
  const int pairs = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 7;
  const std::string cores = args.size() > 1 ? args[1] : "6,7";
  const std::string only = args.size() > 2 ? args[2] : "";
  if (!std::filesystem::is_directory(kPeers / "node_modules")) {
    std::printf("skipped: run tests/peers/install.sh first\n");
    return 0;
  }
  // The peers keep off the measured cores (and off 0 and 1, kept for
  // timing runs): they take what is left of 2-7.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> measured;
    for (std::size_t at = 0; at < cores.size();) {
      measured.push_back(std::atoi(cores.c_str() + at));
      at = cores.find(',', at);
      at = at == std::string::npos ? cores.size() : at + 1;
    }
    for (int c = 2; c < 8 && c < int(std::thread::hardware_concurrency()); ++c) {
      if (std::find(measured.begin(), measured.end(), c) == measured.end()) CPU_SET(c, &set);
    }
    if (CPU_COUNT(&set) > 0) (void)sched_setaffinity(0, sizeof set, &set);
  }
  testing_support::QuietStderr quiet;
  testing_support::ScopedEnv env;
  env.no_proxy().set("NO_PROXY", "127.0.0.1").set("no_proxy", "127.0.0.1");
  Peers peers;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string script = (kPeers / "sdk_channel_jobs.mjs").string();
  const Side sides[2] = {
      {"ours", [&](const std::string& job, const json& o) {
         std::vector<std::string> argv;
         // A tool to run ours under (perf record, strace -c -f ...), split at spaces.
         if (const char* wrap = std::getenv("SORVANE_BENCH_OURS_UNDER")) {
           std::string w = wrap;
           for (std::size_t at = 0; at < w.size();) {
             const std::size_t end = std::min(w.find(' ', at), w.size());
             if (end > at) argv.push_back(w.substr(at, end - at));
             at = end + 1;
           }
         }
         // Another build of this program as ours, for a before and after.
         const char* program = std::getenv("SORVANE_BENCH_OURS_PROGRAM");
         argv.insert(argv.end(), {program && *program ? program : self, "--ours", job, o.dump()});
         return std::make_unique<Child>(cores, std::move(argv));
       }},
      {"sdk", [&](const std::string& job, const json& o) {
         return std::make_unique<Child>(cores, std::vector<std::string>{"node", script, job, o.dump()});
       }},
  };
  bench_support::print_machine_load(" before");
  std::printf("measured process on cores %s, peers on the rest of 2-7; %d alternating pairs\n", cores.c_str(), pairs);
  std::fflush(stdout);

  std::map<std::string, std::vector<double>> got[2];  // by side, row
  std::vector<std::string> failures;
  auto keep = [&](int side, const Figures& f) {
    for (const auto& [k, v] : f) got[side][k].push_back(v);
  };
  for (int pair = 0; pair < pairs; ++pair) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (pair + turn) % 2;  // who goes first alternates
      const Side& s = sides[side];
      auto attempt = [&](const char* what, const std::function<bool(Figures&)>& run) {
        Figures f;
        peers.reset();
        if (run(f)) {
          keep(side, f);
        } else {
          failures.push_back(std::string(s.name) + " " + what + " (pair " + std::to_string(pair + 1) + ")");
        }
      };
      if (only.empty() || only == "feishu") {
        attempt("feishu", [&](Figures& f) {
          auto child = s.spawn("feishu", peers.options());
          return feishu_job(peers, *child, true, f);
        });
      }
      if (only.empty() || only == "dingtalk") {
        attempt("dingtalk", [&](Figures& f) {
          auto child = s.spawn("dingtalk", peers.options());
          return dingtalk_job(peers, *child, true, f);
        });
      }
      if (only.empty() || only == "webhook") {
        attempt("webhook", [&](Figures& f) {
          const uint16_t port = test_support::free_loopback_port();
          auto child = s.spawn("webhook", peers.options(port));
          return webhook_job(peers, port, *child, true, f);
        });
      }
      if (only.empty() || only == "transport" || only == "feishu-transport") {
        attempt("feishu transport", [&](Figures& f) {
          auto child = s.spawn("feishu-noop", peers.options());
          return transport_job(peers.feishu.fixture(), FeishuPeer::kWsPath, *child,
                               [&] { return WsFrame::binary(peers.feishu_event(false)); }, f["feishu_frames"]);
        });
      }
      if (only.empty() || only == "transport" || only == "dingtalk-transport") {
        attempt("dingtalk transport", [&](Figures& f) {
          auto child = s.spawn("dingtalk-noop", peers.options());
          return transport_job(peers.dingtalk.fixture(), std::string(DingTalkPeer::kStreamPath), *child,
                               [&] { return WsFrame::text(peers.dingtalk_callback(false, "")); }, f["dingtalk_frames"]);
        });
      }
    }
    std::fprintf(stdout, "pair %d done\n", pair + 1);
    std::fflush(stdout);
  }

  std::printf("\n%-54s %10s %10s %8s  %s\n", "Side by side (medians of the pairs)", "ours", "sdk", "ratio", "n");
  for (const RowSpec& r : kRows) {
    if (!got[0].count(r.key) && !got[1].count(r.key)) continue;
    const double ours = median(got[0][r.key]), sdk = median(got[1][r.key]);
    const double ratio = sdk > 0 ? ours / sdk : 0;
    std::printf("%-54s %9.1f%-2s %8.1f%-2s %7.2fx  %zu/%zu\n", r.label, ours, r.unit, sdk, r.unit, ratio,
                got[0][r.key].size(), got[1][r.key].size());
  }
  std::printf("(ratio: ours / the SDK's; for rates above 1 is ahead, for times below 1)\n");
  std::printf("SDK side: @larksuiteoapi/node-sdk WSClient + Client, dingtalk-stream DWClient + axios, openai client, "
              "node http\n");
  for (const auto& f : failures) std::printf("failed: %s\n", f.c_str());
  bench_support::print_machine_load(" after");
  return failures.empty() ? 0 : 1;
}
