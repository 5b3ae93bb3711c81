#pragma once
// Feishu's long connection: the endpoint request, one WebSocket of binary
// frames, pings, the handling and acknowledgement of events, and a new
// connection 30 s after any failure, until a stop.
//
// FeishuWSManager owns one channel: its status, the ids of handled events
// and the stop signal of its current connection task. start() returns at
// once; the task runs on the shared runtime (core::io_context()) with a
// writer task and a ping task per open WebSocket. Only the writer writes to
// the socket: pings and acknowledgements go through one unbounded queue.
// An event is handled on the blocking pool and acknowledged after it; pings
// go on meanwhile. A stop is seen at the head of the connection loop and in
// the read loop only, so a stop during an endpoint request, a connect or a
// 30 s wait takes effect when that step ends. Failures retry forever after
// exactly 30 s, with no back-off.
//
// One manager per services set (FEISHU_MANAGER, feishu_manager()); it
// registers a stop step with that set, so quitting ends its tasks,
// closes the socket and waits a moment for the tasks to be gone. The tasks
// are the children of the manager's core::TaskGroup.
//
// The logged WebSocket address has the values of "ticket", "access_key"
// and any query key naming a token or a secret replaced by "******".
//
// Thread rules: every member may be called from any thread. stop() blocks
// (its 500 ms wait), so call it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_options.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"
#include "feishu/feishu_client.h"
#include "feishu/feishu_events.h"
#include "feishu/feishu_status.h"

namespace feishu {

// The endpoint answer's records, read from their keys.
struct WsClientConfig {
  std::optional<int32_t> ReconnectCount;
  std::optional<int32_t> ReconnectInterval;
  std::optional<int32_t> ReconnectNonce;
  std::optional<int32_t> PingInterval;  // seconds between pings
};
struct EndpointData {
  std::string URL;
  std::optional<WsClientConfig> ClientConfig;
};
struct EndpointResp {
  int32_t code = 0;
  std::optional<std::string> msg;
  std::optional<EndpointData> data;
};
void read_json(core::JsonReader& r, WsClientConfig& out);
void read_json(core::JsonReader& r, EndpointData& out);
void read_json(core::JsonReader& r, EndpointResp& out);

// An endpoint answer by its status and body: "HTTP 状态码: ...",
// "解析响应失败: ...", "API 错误 (code=...): ..." or "响应中没有 data 字段".
Result<EndpointData> read_endpoint_answer(int status, std::string_view body);
// One endpoint request (blocking): POST core::endpoint_url(kFeishuApi) +
// "/callback/ws/endpoint" with "locale: zh"; a failed send gives
// "HTTP 请求失败: ...".
Result<EndpointData> get_ws_endpoint(const core::http::Client& http, const FeishuConfig& config);

// The first "service_id" pair of the URL's query read as a signed 32-bit
// decimal with an optional sign; 0 for anything else.
int32_t service_id_of(std::string_view url);
// PingInterval when the answer has one above zero, else 120 s.
std::chrono::seconds ping_interval_of(const EndpointData& data);
// The address with the connection's credentials in its query masked.
std::string masked_ws_url(std::string_view url);

// The credentials check of the channel page: a token (its error rejects),
// then the bot's information and the endpoint request, whose problems
// become warning lines. Blocking.
Result<std::string> test_connection(const FeishuConfig& config);

inline constexpr std::chrono::seconds kRetryWait{30};
inline constexpr std::chrono::seconds kDefaultPingInterval{120};
inline constexpr std::chrono::milliseconds kStopWait{500};
// How long quitting waits for the tasks, within its step's 2 s.
inline constexpr std::chrono::milliseconds kQuitWait{1500};

class FeishuWSManager {
 public:
  // Answers one event; handle_event_message unless a test or a benchmark
  // gives its own.
  using EventHandler = std::function<void(const std::string& payload, const FeishuConfig& config,
                                          const database::DbHandle& db, SharedStatus& status,
                                          core::SeenIds& processed_ids)>;
  // The handler left empty is handle_event_message.
  using Options = core::ChannelOptions<EventHandler>;

  FeishuWSManager();
  explicit FeishuWSManager(Options options);
  // Stops the current task (see shutdown()).
  ~FeishuWSManager();
  FeishuWSManager(const FeishuWSManager&) = delete;
  FeishuWSManager& operator=(const FeishuWSManager&) = delete;

  FeishuStatus get_status() const;
  // Starts a connection task; a running one is told to stop and ends at
  // its next check.
  void start(FeishuConfig config, database::DbHandle db);
  // The stop signal, a 500 ms wait on the clock, the status marked stopped.
  void stop();
  // For the quit: the stop signal, and every wait and socket of the
  // manager's tasks cut short. Later starts still work.
  void shutdown();

  // Tasks alive now: connection tasks, and a writer and a ping task per
  // open WebSocket.
  std::size_t running_tasks() const;
  // Waits until no task is alive, at most `bound` on `clock`; true when none
  // is. Any thread but the runtime's.
  bool wait_for_tasks(std::chrono::milliseconds bound, core::Clock& clock = core::real_clock()) const;

  SharedStatus& status();
  core::SeenIds& processed_ids();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// FEISHU_MANAGER of the set, made on first use with a stop step there.
std::shared_ptr<FeishuWSManager> feishu_manager(core::Services& services);
std::shared_ptr<FeishuWSManager> feishu_manager();

}  // namespace feishu
