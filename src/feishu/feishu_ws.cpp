/*
 * Keeps a WebSocket to Feishu open and passes each event frame to the handler. start() spawns a
 * connection task that loops: ask for an address over HTTP, connect, spawn a writer and a ping
 * task, then read frames until a stop or a reason to reconnect. Acknowledgements and pings share
 * one queue, which the writer empties. Tasks and manager share the status, the event ids and the
 * stop channel through Impl, and a generation number keeps a replaced task from writing over its
 * successor's status.
 */
#include "feishu/feishu_ws.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <charconv>
#include <limits>
#include <vector>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"
#include "core/broadcast.h"
#include "core/channel_limits.h"
#include "core/clock_await.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/task_group.h"
#include "core/text.h"
#include "core/unbounded_await.h"
#include "core/websocket.h"
#include "custom_channel/log_async.h"
#include "database/database.h"
#include "feishu/feishu_frame.h"

namespace feishu {

namespace asio = boost::asio;
namespace ws = core::websocket;

void read_json(core::JsonReader& r, WsClientConfig& out) {
  r.record("struct WsClientConfig")
      .opt("ReconnectCount", out.ReconnectCount)
      .opt("ReconnectInterval", out.ReconnectInterval)
      .opt("ReconnectNonce", out.ReconnectNonce)
      .opt("PingInterval", out.PingInterval);
}

void read_json(core::JsonReader& r, EndpointData& out) {
  r.record("struct EndpointData").req("URL", out.URL).opt("ClientConfig", out.ClientConfig);
}

// data is optional because an error answer may lack it; read_endpoint_answer asks for it once the
// code is 0.
void read_json(core::JsonReader& r, EndpointResp& out) {
  r.record("struct EndpointResp").req("code", out.code).opt("msg", out.msg).opt("data", out.data);
}

// The checks run from the outside in: HTTP status, JSON, shape, the platform's code, then data.
// The first to fail gives the text, so an answer with a code other than 0 reports that code even
// when data is missing too.
Result<EndpointData> read_endpoint_answer(int status, std::string_view body) {
  if (status != 200) return fail("HTTP 状态码: " + core::http::status_text(status));
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析响应失败: " + parsed.error());
  auto resp = core::JsonReader::value<EndpointResp>(*parsed);
  if (!resp) return fail("解析响应失败: " + resp.error());
  if (resp->code != 0) {
    return fail("API 错误 (code=" + std::to_string(resp->code) + "): " + core::quote_outside(resp->msg.value_or("")));
  }
  if (!resp->data) return fail("响应中没有 data 字段");
  return std::move(*resp->data);
}

namespace {

// The long connection's address is asked for with the app's id and secret.
core::http::Request endpoint_request(const FeishuConfig& config) {
  // Used by get_ws_endpoint and test_connection alike, so the check sends the same request as a
  // real connection.
  core::OrderedJson body;
  body["AppID"] = config.app_id;
  body["AppSecret"] = config.app_secret;
  core::http::Request request;
  request.method = "POST";
  request.url = core::endpoint_url(core::kFeishuApi) + "/callback/ws/endpoint";
  request.header("locale", "zh");
  request.header("Content-Type", "application/json");
  request.body = core::dump_compact(body);
  request.max_body = core::http::kSmallAnswerLimit;
  request.max_error_body = core::http::kSmallAnswerLimit;
  return request;
}

}  // namespace

Result<EndpointData> get_ws_endpoint(const core::http::Client& http, const FeishuConfig& config) {
  auto response = http.send(endpoint_request(config));
  if (!response) return fail("HTTP 请求失败: " + response.error().text);
  // The status alone decides here, so the body of a failed answer is not read.
  if (response->status != 200) return read_endpoint_answer(response->status, "");
  auto answer = response->text();
  if (!answer) return fail("解析响应失败: " + answer.error());
  return read_endpoint_answer(response->status, *answer);
}

// Gives 0 for whatever it cannot read. The first service_id in the query decides, even when a
// later one would parse. The values 42 and +42 give 42 and -7 gives -7, while +-7, 12x, an empty
// value and 99999999999, which does not fit 32 bits, give 0.
int32_t service_id_of(std::string_view url) {
  auto pairs = core::http::url_query_pairs(url);
  if (!pairs) return 0;
  for (const auto& [key, value] : *pairs) {
    if (key != "service_id") continue;
    std::string_view digits = value;
    // std::from_chars takes a minus but no plus, so the plus is removed by hand, and a minus
    // behind it has to be refused here.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) return 0;
    }
    int32_t id = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, id);
    // Comparing stop with end refuses trailing characters, which from_chars itself would leave
    // unread without an error.
    if (digits.empty() || ec != std::errc() || stop != end) return 0;
    return id;
  }
  return 0;
}

// An interval of 90 from the server gives 90 seconds; a missing one, 0 or -5 gives the default.
std::chrono::seconds ping_interval_of(const EndpointData& data) {
  if (data.ClientConfig && data.ClientConfig->PingInterval && *data.ClientConfig->PingInterval > 0) {
    return std::chrono::seconds(*data.ClientConfig->PingInterval);
  }
  // Zero or less would put pings on the queue without pause.
  return kDefaultPingInterval;
}

// Makes the address fit for a log line: the query ticket=abc&service_id=7 becomes
// ticket=******&service_id=7, and the path and the fragment stay as they are.
std::string masked_ws_url(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', q);
  const std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = query;
  bool first = true;
  // Runs at least once, so an empty query works. Empty pairs and the separators between them are
  // copied as they stand.
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const std::size_t eq = pair.find('=');
    // Lower case serves the comparison alone; the output keeps the name as it was spelled. A pair
    // without "=" is all name.
    const std::string key = core::to_lower_ascii(pair.substr(0, eq));
    const bool secret = key == "ticket" || key == "access_key" || key.find("token") != std::string::npos ||
                        key.find("secret") != std::string::npos;
    // A secret name without "=" has no value to hide and is copied.
    if (secret && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1)).append("******");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

// Only a failed token request makes the result an error. Each later finding, good or bad, becomes
// a line of the report, so a caller has to read the text to learn of warnings.
Result<std::string> test_connection(const FeishuConfig& config) {
  const FeishuClient client(config);
  auto token = client.get_tenant_access_token();
  if (!token) return fail(std::move(token.error()));
  std::vector<std::string> findings{"✅ App ID 和 App Secret 有效"};
  std::vector<std::string> warnings;

  if (auto info = client.get_bot_info()) {
    // Null is the default, so a missing name and one that is not a string both read as unknown.
    const auto name = info->value("/bot/app_name"_json_pointer, core::Json());
    findings.push_back("✅ 机器人能力已开启，名称: " + (name.is_string() ? name.get<std::string>() : std::string("未知")));
  } else if (info.error().find("99991672") != std::string::npos || info.error().find("bot not exist") != std::string::npos) {
    // Two known marks in the error text lead to this advice; any other failure is passed on in its
    // own words below.
    warnings.push_back("⚠️ 机器人能力未开启 → 请到飞书开发者后台 → 应用能力 → 添加「机器人」");
  } else {
    warnings.push_back("⚠️ 获取机器人信息异常: " + info.error());
  }

  auto http = core::http::Client::build(core::http::ClientOptions(core::channel_limits().platform_request));
  // When set, no answer arrived at all. Otherwise answer holds the parsed body, or null when it
  // could not be read.
  std::optional<std::string> sent_error;
  core::Json answer;
  if (!http) {
    sent_error = http.error();
  } else {
    auto response = http->send(endpoint_request(config));
    if (!response) {
      sent_error = response.error().text;
    } else if (auto text = response->text()) {
      // Whatever the status; a body that is not JSON counts as null.
      answer = core::parse_json_value(*text).value_or(core::Json());
    }
  }
  if (sent_error) {
    warnings.push_back("⚠️ WebSocket 检查网络异常: " + *sent_error);
  } else {
    // Stands for no usable code, whether it is missing, not an integer or too large, and appears
    // in the warning as code=-1.
    int64_t code = -1;
    if (answer.is_object() && answer.contains("code") && answer["code"].is_number_integer()) {
      // The JSON library keeps non-negative parsed integers as unsigned, so only those can exceed
      // int64_t and need the comparison before the conversion.
      if (!answer["code"].is_number_unsigned() ||
          answer["code"].get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        code = answer["code"].get<int64_t>();
      }
    }
    if (code == 0) {
      findings.push_back("✅ WebSocket 长连接可用");
    } else {
      const std::string msg = answer.is_object() && answer.contains("msg") && answer["msg"].is_string()
                                  ? answer["msg"].get<std::string>()
                                  : std::string("未知");
      warnings.push_back("⚠️ WebSocket 长连接不可用 (code=" + std::to_string(code) +
                         ") → 请检查:\n  1. 应用能力中已添加「机器人」\n  2. 事件订阅中选择了「长连接」模式\n  3. "
                         "已开通 im:message 相关权限\n  (" +
                         msg + ")");
    }
  }
  std::string report = core::join(findings, "\n");
  if (!warnings.empty()) report += "\n\n" + core::join(warnings, "\n");
  return report;
}

namespace {

using Queue = core::UnboundedSender<std::string>;
using custom_channel::log_async;
using database::LogLevel;

// The jobs for the blocking pool are built outside the coroutines: g++ 12
// mishandles lambdas that capture inside a coroutine's body.

std::function<Result<EndpointData>(const core::CancelToken&)> endpoint_job(
    std::shared_ptr<std::optional<core::http::Client>> http, FeishuConfig config) {
  // The job owns its config and a share of the client, so both stay valid if the waiting coroutine
  // ends first.
  return [http = std::move(http), config = std::move(config)](const core::CancelToken&) -> Result<EndpointData> {
    // The client is built once as the task begins. If that failed, it is reported here as a failed
    // request and takes the usual retry path.
    if (!*http) return fail("HTTP 请求失败: the HTTP client could not be built");
    return get_ws_endpoint(**http, config);
  };
}

// The first match wins when a key occurs twice, and a missing key reads as empty. The view points
// into the frame, so it is good only while the frame lives.
std::string_view first_header(const Frame& frame, std::string_view key) {
  for (const auto& [k, v] : frame.headers) {
    if (k == key) return v;
  }
  return {};
}

// The stop signal without waiting: a signal or a closed channel is a stop.
bool stop_requested(core::BroadcastReceiver& rx) {
  const auto poll = rx.try_receive();
  return poll == core::BroadcastReceiver::Poll::received || poll == core::BroadcastReceiver::Poll::closed;
}

}  // namespace

// Held by shared_ptr, as the connection tasks and the event jobs each keep a share and may run on
// after the manager object is gone.
struct FeishuWSManager::Impl : std::enable_shared_from_this<FeishuWSManager::Impl> {
  core::Clock* clock = nullptr;
  std::optional<std::string> ca_file;
  EventHandler handler;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<core::SeenIds> processed_ids = std::make_shared<core::SeenIds>();
  // Guards shutdown_tx: sending takes it shared, and start() takes it exclusively to put in a new
  // sender.
  mutable std::shared_mutex tx_mutex;
  std::optional<core::BroadcastSender> shutdown_tx;
  // One more per start; a task writes the status only while it is the
  // latest, so a replaced task ending late leaves its successor's alone.
  std::atomic<uint64_t> generation{0};
  // The connection tasks with their writer and ping tasks; shutdown() cuts
  // every wait, request and socket of them.
  core::TaskGroup tasks{"[Feishu]"};

  void send_stop() const {
    std::shared_lock lock(tx_mutex);
    // Before the first start there is no sender, and the call does nothing.
    if (shutdown_tx) shutdown_tx->send();
  }

  // A status write of the task, skipped once a later start took over.
  void task_status(uint64_t mine, std::optional<bool> ws_connected, std::optional<std::optional<std::string>> error,
                   bool ended = false) {
    status->update([&](FeishuStatus& s) {
      // Compared inside the update, under the status lock. start() raises the generation before it
      // resets the status, so an old task's write either lands before the reset or finds itself
      // outdated.
      if (generation.load() != mine) return;
      if (ws_connected) s.ws_connected = *ws_connected;
      // The outer optional says whether to touch the error at all; an inner none clears it.
      if (error) s.error = *error;
      if (ended) s.connected = false;
    });
  }

  static core::CancelToken::Registration shutdown_on(const core::CancelToken& quit, ws::Reader reader) {
    // The callback holds its own Reader. The caller keeps the returned registration for as long as
    // a quit should reach this socket.
    return quit.on_cancel([reader = std::move(reader)] { reader.shutdown(); });
  }

  static std::function<bool(const core::CancelToken&)> event_job(std::shared_ptr<Impl> self, std::string payload,
                                                                 FeishuConfig config, database::DbHandle db) {
    // Everything is captured by value because the job runs on another thread. The share of Impl
    // keeps the handler, the status and the id set alive until it returns. The bool carries no
    // meaning, and the caller discards it.
    return [self = std::move(self), payload = std::move(payload), config = std::move(config),
            db = std::move(db)](const core::CancelToken&) {
      self->handler(payload, config, db, *self->status, *self->processed_ids);
      return true;
    };
  }

  // Data frames are acknowledged with 200 whatever their type, and an event only after its handler
  // has returned. Control frames and unknown methods return early and get no answer. The read loop
  // awaits this call, so events of one connection are handled one after another.
  asio::awaitable<void> handle_ws_frame(const Frame& frame, const Queue& ack, const FeishuConfig& config,
                                        const database::DbHandle& db) {
    const std::string type(first_header(frame, "type"));
    if (frame.method == kControlFrame) {
      core::diag(type == "pong" ? std::string("[Feishu] 收到 Pong") : "[Feishu] 收到控制帧: type=" + core::quote_outside(type));
      co_return;
    }
    if (frame.method != kDataFrame) {
      core::diag("[Feishu] 未知 Frame method: " + std::to_string(frame.method));
      co_return;
    }
    core::diag("[Feishu] 收到数据帧: type=" + core::quote_outside(type) +
               ", message_id=" + core::quote_outside(first_header(frame, "message_id")) +
               ", trace_id=" + core::quote_outside(first_header(frame, "trace_id")));
    if (type == "event") {
      // Repaired once here, so the log line and the handler see the same valid UTF-8.
      std::string payload = core::utf8_sanitize(frame.payload);
      core::diag("[Feishu] 事件 payload: " + std::string(core::utf8_truncate_bytes(payload, 500)));
      (void)co_await core::run_blocking(event_job(shared_from_this(), std::move(payload), config, db));
    } else {
      core::diag("[Feishu] 未知数据帧类型: " + core::quote_outside(type));
    }
    (void)ack.send(encode_response_frame(frame, 200));
  }

  // Owns the writing half, so frames go out one at a time in queue order. It ends when the queue
  // is closed and empty, when a quit cuts the wait, or when a write fails.
  static asio::awaitable<void> writer_task(ws::Writer writer, std::shared_ptr<core::UnboundedReceiver<std::string>> rx,
                                           core::CancelToken done, core::CancelToken quit) {
    while (auto item = co_await core::async_receive(*rx, quit)) {
      auto sent = co_await writer.send_binary(std::move(*item));
      if (!sent) {
        core::diag("[Feishu] WebSocket 写入失败: " + sent.error());
        break;
      }
    }
    // The queue closes with its receiver, so later sends fail.
    rx.reset();
    // Reached on each way out of the loop. connection_task waits for this token before it shuts
    // the socket, which gives queued acknowledgements time to go out.
    done.cancel();
  }

  // Holds a sender of its own, which keeps the queue open, so the connection's finish has to
  // cancel this task before the writer can see the queue end.
  static asio::awaitable<void> ping_task(Queue tx, int32_t service_id, std::chrono::seconds interval,
                                         core::Clock* clock, core::CancelToken cancel) {
    const std::string ping = encode_ping_frame(service_id);
    for (;;) {
      // The first ping goes out at once and the interval follows it. A failed send means the
      // writer has gone.
      if (!tx.send(ping)) {
        core::diag("[Feishu] Ping 写入 channel 关闭");
        co_return;
      }
      core::diag("[Feishu] Sent ping (service_id=" + std::to_string(service_id) + ")");
      if (!co_await core::async_sleep(*clock, interval, cancel)) co_return;
    }
  }

  // Why the read loop ended: a reason, or none for a stop.
  asio::awaitable<std::optional<std::string>> read_loop(ws::Reader& reader, core::BroadcastReceiver& stop_rx,
                                                       const Queue& ack, const FeishuConfig& config,
                                                       const database::DbHandle& db) {
    for (;;) {
      // The stop may land between two frames or during the wait for one;
      // either way it is the same stop and says so.
      std::optional<ws::Received> got;
      // A stop found by the poll and a wait ended by the token both leave got empty.
      if (!stop_requested(stop_rx)) got = co_await reader.receive(stop_rx.pending_token());
      if (!got) {
        core::diag("[Feishu] 收到关闭信号，停止 WebSocket");
        co_return std::nullopt;
      }
      // Ended, error and close return a reason, which makes the caller reconnect; the other kinds
      // go round the loop again.
      switch (got->kind) {
        case ws::Received::Kind::ended:
          core::diag("[Feishu] WebSocket 流已结束");
          co_return "stream_ended";
        case ws::Received::Kind::error:
          core::diag("[Feishu] WebSocket 读取错误: " + got->data);
          co_return "read_error: " + got->data;
        case ws::Received::Kind::close:
          core::diag("[Feishu] WebSocket 连接已关闭");
          co_return "connection_closed";
        case ws::Received::Kind::text:
          core::diag("[Feishu] 收到文本消息: " + std::string(core::utf8_truncate_bytes(got->data, 200)));
          break;
        case ws::Received::Kind::ping:  // the socket answers pings itself
        case ws::Received::Kind::pong:
          break;
        case ws::Received::Kind::binary: {
          auto frame = decode_frame(got->data);
          if (!frame) {
            // A frame that does not decode is dropped without an acknowledgement, and the
            // connection stays open.
            core::diag("[Feishu] Frame 解析失败: " + frame.error());
            break;
          }
          co_await handle_ws_frame(*frame, ack, config, db);
          break;
        }
      }
    }
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self, FeishuConfig config, database::DbHandle db,
                                              core::BroadcastReceiver stop_rx, uint64_t generation,
                                              core::CancelToken quit) {
    // self is a parameter and so lives in this coroutine's frame, which keeps Impl alive for the
    // whole of the member coroutine below.
    co_await self->connection_task(std::move(config), std::move(db), std::move(stop_rx), generation, std::move(quit));
  }

  // One pass of the loop is one attempt at a connection. Failures and lost connections wait
  // kRetryWait and go round again; only a stop or a quit leads out, and both end at the last
  // status write.
  asio::awaitable<void> connection_task(FeishuConfig config, database::DbHandle db, core::BroadcastReceiver stop_rx,
                                        uint64_t mine, core::CancelToken quit) {
    core::diag("[Feishu] WebSocket 长连接任务已启动");
    co_await log_async(db, LogLevel::info, kLogSource, "启动 WebSocket 长连接...");
    // Kept outside the loop so that all attempts share one client.
    auto http = std::make_shared<std::optional<core::http::Client>>();
    core::http::ClientOptions http_options(core::channel_limits().platform_request);
    http_options.ca_file = ca_file;
    if (auto built = core::http::Client::build(http_options)) http->emplace(std::move(*built));
    for (;;) {
      if (stop_requested(stop_rx)) {
        core::diag("[Feishu] 收到关闭信号，停止长连接");
        break;
      }
      core::diag("[Feishu] 正在获取 WebSocket 连接 URL...");
      // Two layers: no value means a quit cut the wait, while an error inside means the request
      // itself failed.
      auto endpoint = co_await core::run_blocking(endpoint_job(http, config), quit);
      if (!endpoint) break;  // the quit
      if (!*endpoint) {
        const std::string text = "获取 WebSocket URL 失败: " + endpoint->error();
        core::diag("[Feishu] " + text);
        co_await log_async(db, LogLevel::error, kLogSource, text);
        // ws_connected is left alone, as no socket is open at this point: start() or the end of
        // the last connection has already cleared it.
        task_status(mine, std::nullopt, text);
        // Only the quit cuts this wait short. A stop sent meanwhile is noticed at the top of the
        // loop once the wait is over.
        if (!co_await core::async_sleep(*clock, kRetryWait, quit)) break;
        continue;
      }
      const EndpointData data = std::move(**endpoint);
      const auto interval = ping_interval_of(data);
      const int32_t service_id = service_id_of(data.URL);
      const std::string sid = std::to_string(service_id);
      core::diag("[Feishu] 正在连接 WebSocket: " + masked_ws_url(data.URL) + " (service_id=" + sid + ")");
      co_await log_async(db, LogLevel::info, kLogSource, "连接 WebSocket (service_id=" + sid + ")");

      ws::Options options;
      options.open_timeout = core::channel_limits().websocket_open;
      options.ca_file = ca_file;
      auto opened = co_await ws::Socket::connect(data.URL, options, quit);
      if (!opened) {
        // A cancelled connect is the quit, not a failure, so it leaves neither a log row nor an
        // error.
        if (opened.error().cancelled) break;
        const std::string text = "WebSocket 连接失败: " + opened.error().text;
        core::diag("[Feishu] " + text);
        co_await log_async(db, LogLevel::error, kLogSource, text);
        task_status(mine, false, text);
        if (!co_await core::async_sleep(*clock, kRetryWait, quit)) break;
        continue;
      }

      core::diag("[Feishu] WebSocket 连接成功! status=" + opened->upgrade_status_text());
      co_await log_async(db, LogLevel::info, kLogSource, "WebSocket 连接成功!");
      // The third argument is a present optional holding none, which clears the error of earlier
      // attempts.
      task_status(mine, true, std::optional<std::string>());
      // The reading half stays with this coroutine, and the writing half moves into the writer
      // task.
      auto halves = std::move(*opened).split();
      ws::Reader reader = std::move(halves.first);
      ws::Writer writer = std::move(halves.second);
      // A quit ends the socket under every wait of this connection.
      auto cut = shutdown_on(quit, reader);
      auto queue = core::make_unbounded<std::string>();
      Queue tx = std::move(queue.first);
      // Shared so that writer_task can let the receiver go, and with it close the queue, before
      // its own frame ends.
      auto rx = std::make_shared<core::UnboundedReceiver<std::string>>(std::move(queue.second));
      core::CancelToken writer_done;
      // Separate from quit, so the pings of one connection can end while the task lives on to
      // reconnect.
      core::CancelToken ping_stop;
      // The connection's tasks share the socket's strand: a frame then goes
      // from the socket to the handler's job and its acknowledgement back to
      // the socket without waking another runtime thread in between.
      auto ex = reader.executor();
      tasks.spawn(ex, "WebSocket 写入任务", database::error_rows(db, kLogSource),
                  [&](const core::TaskGroup::Signals& s) {
                    // writer_task takes its parameters by value, so the running task refers to
                    // nothing in this frame.
                    return writer_task(std::move(writer), std::move(rx), writer_done, s.cut);
                  });
      tasks.spawn(ex, "WebSocket 心跳任务", database::error_rows(db, kLogSource),
                  [&](const core::TaskGroup::Signals&) { return ping_task(tx, service_id, interval, clock, ping_stop); });

      // The read loop borrows the reader, the queue and the config by reference, which holds
      // because this coroutine waits here until it returns.
      std::optional<std::string> reason =
          co_await asio::co_spawn(ex, read_loop(reader, stop_rx, tx, config, db), asio::use_awaitable);

      // The finish: the ping task first, then every sender, then the
      // writer drains what is queued and ends.
      ping_stop.cancel();
      tx.drop();
      (void)co_await core::async_first(writer_done, quit);
      // Releases the quit callback before this connection's socket is shut, so the next connection
      // starts with a registration of its own.
      cut = {};
      reader.shutdown();
      // The reason for the break goes to the log; the status keeps the error it had.
      task_status(mine, false, std::nullopt);
      if (!reason) {
        core::diag("[Feishu] WebSocket 长连接正常关闭");
        break;
      }
      core::diag("[Feishu] WebSocket 断开: " + *reason + ", 30秒后重连...");
      co_await log_async(db, LogLevel::warn, kLogSource, "WebSocket 断开: " + *reason + ", 准备重连");
      // A quit that shut the socket can also arrive here with a reason; the cancelled sleep then
      // ends the loop.
      if (!co_await core::async_sleep(*clock, kRetryWait, quit)) break;
    }

    // The one write that clears connected. After a restart it is skipped, so the new task's status
    // stays as it is.
    task_status(mine, false, std::nullopt, true);
    core::diag("[Feishu] WebSocket 长连接任务已停止");
  }
};

FeishuWSManager::FeishuWSManager() : FeishuWSManager(Options{}) {}

FeishuWSManager::FeishuWSManager(Options options) : impl_(std::make_shared<Impl>()) {
  // Only the address is kept, so a clock passed in the options has to outlive the manager and its
  // tasks.
  impl_->clock = &options.clock_or_real();
  impl_->ca_file = std::move(options.ca_file);
  if (options.handler) {
    impl_->handler = std::move(options.handler);
  } else {
    impl_->handler = [](const std::string& payload, const FeishuConfig& config, const database::DbHandle& db,
                        SharedStatus& status, core::SeenIds& ids) { handle_event_message(payload, config, db, status, ids); };
  }
}

FeishuWSManager::~FeishuWSManager() { shutdown(); }

FeishuStatus FeishuWSManager::get_status() const { return impl_->status->get(); }

SharedStatus& FeishuWSManager::status() { return *impl_->status; }
core::SeenIds& FeishuWSManager::processed_ids() { return *impl_->processed_ids; }

// Serves as a restart too: a running task gets the stop signal, but its end is not awaited, so the
// old and the new task may overlap for a while.
void FeishuWSManager::start(FeishuConfig config, database::DbHandle db) {
  impl_->send_stop();
  const uint64_t mine = ++impl_->generation;
  impl_->status->update([](FeishuStatus& s) {
    s.connected = true;
    s.ws_connected = false;
    s.error.reset();
  });
  core::BroadcastSender tx;
  // Subscribed before the sender becomes visible in shutdown_tx, so a stop sent right afterwards
  // already has a receiver.
  auto rx = tx.subscribe();
  {
    std::unique_lock lock(impl_->tx_mutex);
    // The old sender goes, which closes the old task's channel too.
    impl_->shutdown_tx = std::move(tx);
  }
  // Registered before the task is spawned, so the loss of its first rows already shows in the
  // status.
  if (db) db->on_unstored(std::string(kLogSource), unstored_said(impl_->status));
  // The error callback is built from db before spawn can run the lambda, which then moves db into
  // the coroutine.
  impl_->tasks.spawn(core::io_context().get_executor(), "WebSocket 长连接任务", database::error_rows(db, kLogSource),
                     [&](const core::TaskGroup::Signals& s) {
                       return Impl::run_connection(impl_, std::move(config), std::move(db), std::move(rx), mine, s.cut);
                     });
  core::diag("[Feishu] WebSocket 长连接管理器已启动");
}

// Blocks the caller for kStopWait to give the task time to see the signal, then clears both flags
// without checking that it has ended. The generation stays the same, so the task may still make
// its own last status write.
void FeishuWSManager::stop() {
  impl_->send_stop();
  impl_->clock->sleep_for(kStopWait);
  impl_->status->update([](FeishuStatus& s) {
    s.connected = false;
    s.ws_connected = false;
  });
  core::diag("[Feishu] 飞书通道已停止");
}

// Unlike stop(), it cuts the waits of all tasks and neither sleeps nor writes the status itself.
// The destructor and the services' stop step both come here.
void FeishuWSManager::shutdown() {
  impl_->send_stop();
  impl_->tasks.cut();
}

std::size_t FeishuWSManager::running_tasks() const { return impl_->tasks.running(); }

bool FeishuWSManager::wait_for_tasks(std::chrono::milliseconds bound, core::Clock& clock) const {
  return impl_->tasks.wait_idle(clock, bound);
}

namespace {

// Holds the manager per Services object, so different Services have managers of their own.
core::ServiceSlot<FeishuWSManager> FEISHU_MANAGER;

}  // namespace

std::shared_ptr<FeishuWSManager> feishu_manager(core::Services& services) {
  if (auto existing = FEISHU_MANAGER.shared(services)) return existing;
  auto made = std::make_shared<FeishuWSManager>();
  // When two callers race, one set succeeds and adds the stop step. The other's manager is
  // discarded, and both return the one in the slot.
  if (FEISHU_MANAGER.set(services, made)) {
    // Held weakly, so the stop step does not keep the manager alive.
    std::weak_ptr<FeishuWSManager> weak = made;
    services.add_stop_step("feishu channel", std::chrono::seconds(2), [weak] {
      auto m = weak.lock();
      if (!m) return;
      // The cut comes before the wait, as the tasks would otherwise go on reading until the bound
      // ran out.
      m->shutdown();
      (void)m->wait_for_tasks(kQuitWait);
    });
  }
  return FEISHU_MANAGER.shared(services);
}

std::shared_ptr<FeishuWSManager> feishu_manager() { return feishu_manager(core::Services::current()); }

}  // namespace feishu
