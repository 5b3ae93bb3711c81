#include "dingtalk/stream.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"
#include "core/channel_limits.h"
#include "core/clock_await.h"
#include "core/debug_log.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/task_group.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "core/turn_queue.h"
#include "core/websocket.h"
#include "custom_channel/log_async.h"
#include "database/database.h"
#include "dingtalk/bot_message.h"
#include "dingtalk/stream_frame.h"

#ifndef SORVANE_VERSION
#error "the build passes the program's version"
#endif

namespace dingtalk {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace ws = core::websocket;

constexpr std::chrono::milliseconds kStopWait = 500ms;
constexpr std::chrono::milliseconds kReconnectWait = 5s;
constexpr std::chrono::milliseconds kIdleCheck = 60s;
// How long quitting waits for the tasks, within its step's 2 s.
constexpr std::chrono::milliseconds kQuitWait = 1500ms;

struct DingTalkWSManager::Impl {
  explicit Impl(Options o)
      : clock(o.clock_or_real()),
        ca_file(std::move(o.ca_file)),
        handler(std::move(o.handler)),
        debug_log(o.debug_log.value_or(kDebugLog)) {
    if (!handler) handler = handle_bot_message;
  }
  core::Clock& clock;
  const std::optional<std::string> ca_file;
  MessageHandler handler;
  const core::DebugLog debug_log;
  feishu::SharedStatus status;
  core::SeenIds processed_ids;
  // The connection tasks and their sockets' idle watches.
  core::TaskGroup tasks{"[DingTalk]"};
  // One socket at a time: a task holds the place from its registration
  // until its socket is closed, so the task a start makes connects only
  // once the one it replaces has let go.
  std::shared_ptr<core::TurnQueue> socket_place = std::make_shared<core::TurnQueue>(1);

  // Held while a start stops the older tasks and spawns its own, so that
  // of two overlapping starts the later stops the earlier's task.
  mutable std::mutex mutex;
  uint64_t generation GUARDED_BY(mutex) = 0;  // counts starts; the running task's number

  void both(std::string_view line) const { core::debug_log_both(debug_log, line, clock); }
  void both(std::string_view first, std::string_view second) const {
    core::debug_log_both(debug_log, first, second, clock);
  }
};

namespace {

using Impl = DingTalkWSManager::Impl;
using custom_channel::log_async;
using database::LogLevel;

// The place keeps its queue alive: its last holder may let it go on the
// socket's strand after the manager is gone.
struct HeldPlace {
  std::shared_ptr<core::TurnQueue> queue;
  std::optional<core::TurnQueue::Place> place;  // after the queue: goes first
  void reset() { place.reset(); }
};
using SocketPlace = std::shared_ptr<HeldPlace>;

// Lets the socket place go on the socket's strand, after the close that a
// shutdown or the last handle's end has posted there.
void release_after_close(const asio::any_io_executor& strand, SocketPlace place) {
  asio::post(strand, [place = std::move(place)] { place->reset(); });
}

std::string close_text(const ws::Received& r) {
  if (r.close_code == 0) return "None";
  return "code=" + std::to_string(r.close_code) + ", reason=\"" + r.data + "\"";
}

// Whether the send went out is not looked at: a lost answer is the
// platform's to repeat.
asio::awaitable<void> send(ws::Writer& writer, std::string text) {
  auto sending = writer.send_text(std::move(text));
  (void)co_await std::move(sending);
}

// The read loop's wait for the next frame, which the idle check ends after
// 60 s without one. Both run on the socket's strand, so these need no lock.
struct IdleWait {
  core::Clock::SteadyTime began;
  core::CancelToken wake;
};

// One watch for the whole connection rather than a timer spawned for every
// wait: a frame then costs no timer and no task. Wakes when the wait in hand
// is 60 s old and ends that wait; ends it too at the stop, and ends itself
// when the connection does (`done`).
asio::awaitable<void> idle_watch(std::shared_ptr<IdleWait> wait, core::Clock& clock, core::CancelToken done) {
  for (;;) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - wait->began);
    if (age >= kIdleCheck) {
      wait->wake.cancel();
      wait->began = clock.steady_now();  // the loop's next wait is at most this late
    }
    auto sleeping = core::async_sleep(clock, age >= kIdleCheck ? kIdleCheck : kIdleCheck - age, done);
    if (!co_await std::move(sleeping)) break;
  }
  wait->wake.cancel();
}

// Waits for the next message, or the idle check, or the stop.
asio::awaitable<std::optional<ws::Received>> receive_slice(ws::Reader& reader, IdleWait& wait, core::Clock& clock) {
  wait.began = clock.steady_now();
  wait.wake = core::CancelToken();
  auto receiving = reader.receive(wait.wake);
  co_return co_await std::move(receiving);
}

// The frames of one open connection until it ends: answers success when it
// ended normally (a close frame or the stop), else the error text.
asio::awaitable<Status> read_frames(ws::Reader reader, ws::Writer writer, DingTalkConfig config,
                                    std::shared_ptr<Impl> shared, core::CancelToken stop, database::DbHandle db) {
  auto wait = std::make_shared<IdleWait>();
  wait->began = shared->clock.steady_now();
  core::CancelToken done;
  auto on_stop = stop.on_cancel([done] { done.cancel(); });
  struct EndWatch {
    core::CancelToken done;
    ~EndWatch() { done.cancel(); }
  } end_watch{done};
  auto executor = co_await asio::this_coro::executor;
  shared->tasks.spawn(executor, "空闲检查任务", database::error_rows(db, kLogSource),
                      [&](const core::TaskGroup::Signals&) { return idle_watch(wait, shared->clock, done); });
  for (;;) {
    if (stop.cancelled()) co_return Status{};
    auto slice = receive_slice(reader, *wait, shared->clock);
    auto got = co_await std::move(slice);
    if (!got) continue;  // the idle check: the loop looks at the stop again
    const ws::Received& r = *got;
    switch (r.kind) {
      case ws::Received::Kind::text: {
        const std::string seen =
            "[DingTalk] 收到WS消息: " + std::string(core::utf8_truncate_bytes(r.data, kLoggedFrameBytes));
        auto frame = read_stream_frame(r.data);
        if (!frame) {
          shared->both(seen);
          core::diag("[DingTalk] JSON 解析失败: " + frame.error());
          break;
        }
        // A callback's two lines go out together: one check of the file and
        // one write each to it and to standard error, for every callback.
        if (frame->action() == FrameAction::callback_ack || frame->action() == FrameAction::bot_message) {
          shared->both(seen, "[DingTalk] 收到回调: topic=" + core::quote_outside(frame->topic) +
                                 ", id=" + core::quote_outside(frame->message_id));
        } else {
          shared->both(seen);
        }
        switch (frame->action()) {
          case FrameAction::ping_reply: {
            auto sending = send(writer, ping_reply(*frame));
            co_await std::move(sending);
            shared->both("[DingTalk] 收到 Ping, 已回复 Pong");
            break;
          }
          case FrameAction::ignore:
            break;
          case FrameAction::event_ack: {
            core::diag("[DingTalk] 收到事件: topic=" + core::quote_outside(frame->topic) +
                       ", id=" + core::quote_outside(frame->message_id));
            auto sending = send(writer, event_ack(frame->message_id));
            co_await std::move(sending);
            co_await log_async(db, LogLevel::info, kLogSource,
                               "收到钉钉事件: " + core::quote_outside(frame->topic));
            break;
          }
          case FrameAction::callback_ack:
          case FrameAction::bot_message: {
            auto sending = send(writer, callback_ack(frame->message_id));
            co_await std::move(sending);
            if (frame->action() != FrameAction::bot_message) break;
            // Awaited whole, with no token: a stop lets the message finish.
            auto job = [data = frame->data_text, config, db, shared](const core::CancelToken&) {
              shared->handler(data, config, db, shared->status, shared->processed_ids, shared->clock);
              return true;
            };
            auto handling = core::run_blocking(std::move(job));
            (void)co_await std::move(handling);
            break;
          }
          case FrameAction::unknown:
            core::diag("[DingTalk] 未知消息类型: " + core::quote_outside(frame->type));
            break;
        }
        break;
      }
      case ws::Received::Kind::ping:
      {
        auto ponging = writer.send_pong(r.data);
        (void)co_await std::move(ponging);
      }
        shared->both("[DingTalk] 收到 WS Ping, 已回复 Pong");
        break;
      case ws::Received::Kind::close:
        shared->both("[DingTalk] WebSocket 连接关闭: " + close_text(r));
        shared->status.update([](feishu::FeishuStatus& s) { s.ws_connected = false; });
        co_return Status{};
      case ws::Received::Kind::error:
        if (stop.cancelled()) co_return Status{};
        shared->both("[DingTalk] WebSocket 错误: " + r.data);
        co_return fail("WebSocket 错误: " + r.data);
      case ws::Received::Kind::ended:
        if (stop.cancelled()) co_return Status{};
        shared->both("[DingTalk] WebSocket 连接断开 (None)");
        co_return fail("WebSocket 连接断开");
      case ws::Received::Kind::binary:
      case ws::Received::Kind::pong:
        break;
    }
  }
}

// One connection: answers success when it ended normally (a close frame or
// the stop), else the error text.
asio::awaitable<Status> connect_and_run(const DingTalkConfig& config, std::shared_ptr<Impl> shared,
                                        core::CancelToken stop, database::DbHandle db) {
  auto entering = shared->socket_place->enter(stop);
  auto entered = co_await std::move(entering);
  if (!entered) co_return Status{};
  const SocketPlace place = std::make_shared<HeldPlace>(HeldPlace{shared->socket_place, std::move(entered)});
  shared->both("[DingTalk] 正在获取 Stream 连接凭证...");
  const std::string ip = local_ip();
  const std::string body = registration_body(config, ip, stream_user_agent());
  const std::optional<std::string>& ca_file = shared->ca_file;
  auto registration = [body, ca_file](const core::CancelToken& cancel) -> std::expected<core::http::Response, core::http::Error> {
    core::http::ClientOptions options(core::channel_limits().platform_request);
    options.ca_file = ca_file;
    auto client = core::http::Client::build(options);
    if (!client) return std::unexpected(core::http::Error{core::http::ErrorKind::other, client.error()});
    core::http::Request request;
    request.method = "POST";
    request.url = core::endpoint_url(core::kDingtalkApi) + std::string(kGatewayPath);
    request.header("Content-Type", "application/json");
    request.body = body;
    request.max_body = core::http::kSmallAnswerLimit;
    request.max_error_body = core::http::kSmallAnswerLimit;
    request.cancel = cancel;
    return client->send(request);
  };
  auto registering = core::run_blocking(std::move(registration), stop);
  auto registered = co_await std::move(registering);
  if (!registered || stop.cancelled()) co_return Status{};
  if (!*registered) co_return fail("注册 Stream 连接失败: " + registered->error().text);
  const core::http::Response& response = **registered;
  if (response.body_error) co_return fail("注册 Stream 连接失败: " + *response.body_error);
  auto answer = read_registration_answer(response.body);
  if (!answer) co_return fail(answer.error());
  shared->both("[DingTalk] 注册响应: status=" + core::http::status_text(response.status) + ", body=" + answer->masked +
               ", localIp=" + ip);
  if (!answer->endpoint) co_return fail("未获取到 endpoint: " + answer->masked);
  if (!answer->ticket) co_return fail("未获取到 ticket: " + answer->masked);

  shared->both("[DingTalk] 正在连接 WebSocket: " + logged_stream_url(*answer->endpoint));
  co_await log_async(db, LogLevel::info, kLogSource, "正在建立 Stream WebSocket 连接...");
  ws::Options options;
  options.open_timeout = core::channel_limits().websocket_open;
  options.ca_file = ca_file;
  auto opening = ws::Socket::connect(stream_url(*answer->endpoint, *answer->ticket), options, stop);
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (stop.cancelled()) co_return Status{};
    co_return fail("WebSocket 连接失败: " + opened.error().text);
  }
  shared->both("[DingTalk] WebSocket 连接成功!");
  co_await log_async(db, LogLevel::info, kLogSource, "✅ WebSocket 连接成功");
  shared->status.update([](feishu::FeishuStatus& s) {
    s.connected = true;
    s.ws_connected = true;
    s.error.reset();
  });

  auto halves = std::move(*opened).split();
  ws::Reader reader = std::move(halves.first);
  ws::Writer writer = std::move(halves.second);
  // The frames are read and answered on the socket's strand: a receive or
  // a send from elsewhere would hop to it and back, for every frame.
  const asio::any_io_executor strand = reader.executor();
  // The callback in hand was acknowledged before its handler began, so a
  // stop may drop the socket at once, and the next task connect.
  auto shutdown_on_stop = stop.on_cancel([reader = reader, place, strand] {
    reader.shutdown();
    release_after_close(strand, place);
  });

  auto reading = asio::co_spawn(strand, read_frames(std::move(reader), std::move(writer), config, shared, stop, db),
                                asio::use_awaitable);
  const Status ended = co_await std::move(reading);
  // Its last handle of the socket goes: the close is posted, then the place.
  shutdown_on_stop = {};
  release_after_close(strand, place);
  co_return ended;
}

asio::awaitable<void> connection_task(DingTalkConfig config, std::shared_ptr<Impl> shared, core::CancelToken stop,
                                      uint64_t generation, database::DbHandle db) {
  core::diag("[DingTalk] WebSocket 长连接任务已启动");
  for (;;) {
    if (stop.cancelled()) {
      core::diag("[DingTalk] 收到关闭信号，停止 WebSocket");
      break;
    }
    auto running = connect_and_run(config, shared, stop, db);
    const Status ended = co_await std::move(running);
    if (ended) {
      shared->both("[DingTalk] WebSocket 连接正常关闭");
    } else {
      const std::string& e = ended.error();
      shared->both("[DingTalk] WebSocket 连接错误: " + e);
      shared->status.update([&](feishu::FeishuStatus& s) {
        s.ws_connected = false;
        s.error = e;
      });
      // Written after the status lock is let go: the database lock is the
      // innermost one.
      co_await log_async(db, LogLevel::error, kLogSource, "WebSocket 连接错误: " + e);
    }
    if (stop.cancelled()) break;
    core::diag("[DingTalk] 5 秒后重连...");
    auto waiting = core::async_sleep(shared->clock, kReconnectWait, stop);
    (void)co_await std::move(waiting);
  }
  bool newest = false;
  {
    std::lock_guard lock(shared->mutex);
    newest = shared->generation == generation;
  }
  // A task that a newer start replaced, ending after its message, leaves
  // the newer connection's flags alone.
  if (newest) {
    shared->status.update([](feishu::FeishuStatus& s) {
      s.connected = false;
      s.ws_connected = false;
    });
  }
  core::diag("[DingTalk] WebSocket 管理器已退出");
}

core::ServiceSlot<DingTalkWSManager> DINGTALK_MANAGER;

}  // namespace

DingTalkWSManager::DingTalkWSManager(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

DingTalkWSManager::~DingTalkWSManager() { shutdown(); }

feishu::FeishuStatus DingTalkWSManager::get_status() const { return impl_->status.get(); }

void DingTalkWSManager::shutdown() {
  impl_->tasks.stop();
  impl_->status.update([](feishu::FeishuStatus& s) {
    s.connected = false;
    s.ws_connected = false;
  });
}

void DingTalkWSManager::stop() {
  impl_->tasks.stop();
  impl_->clock.sleep_for(kStopWait);
  impl_->status.update([](feishu::FeishuStatus& s) {
    s.connected = false;
    s.ws_connected = false;
  });
  core::diag("[DingTalk] WebSocket 管理器已停止");
}

void DingTalkWSManager::start(DingTalkConfig config, database::DbHandle db) {
  stop();
  impl_->status.update([](feishu::FeishuStatus& s) {
    s.connected = false;
    s.ws_connected = false;
    s.error.reset();
  });
  core::diag("[DingTalk] WebSocket 长连接管理器已启动");
  // The status lives inside the manager's shared part, and as long as it.
  const std::shared_ptr<feishu::SharedStatus> status(impl_, &impl_->status);
  if (db) db->on_unstored(std::string(kLogSource), feishu::unstored_said(status));
  database::log_row(db, LogLevel::info, kLogSource, "🔗 钉钉 Stream 连接已启动");
  std::lock_guard lock(impl_->mutex);
  // A start overlapping this one may have made a task since the stop.
  impl_->tasks.stop();
  const uint64_t generation = ++impl_->generation;
  impl_->tasks.spawn(core::io_context().get_executor(), "Stream 连接任务", database::error_rows(db, kLogSource),
                     [&](const core::TaskGroup::Signals& signals) {
                       return connection_task(std::move(config), impl_, signals.stop, generation, std::move(db));
                     });
}

std::size_t DingTalkWSManager::running_tasks() const { return impl_->tasks.running(); }

bool DingTalkWSManager::wait_for_tasks(std::chrono::milliseconds bound, core::Clock& clock) const {
  return impl_->tasks.wait_idle(clock, bound);
}

std::shared_ptr<DingTalkWSManager> dingtalk_manager(core::Services& services) {
  if (auto existing = DINGTALK_MANAGER.shared(services)) return existing;
  if (DINGTALK_MANAGER.set(services, std::make_shared<DingTalkWSManager>())) {
    std::weak_ptr<DingTalkWSManager> weak = DINGTALK_MANAGER.shared(services);
    services.add_stop_step("dingtalk", 2s, [weak] {
      auto m = weak.lock();
      if (!m) return;
      m->shutdown();
      (void)m->wait_for_tasks(kQuitWait);
    });
  }
  return DINGTALK_MANAGER.shared(services);
}

std::shared_ptr<DingTalkWSManager> dingtalk_manager() { return dingtalk_manager(core::Services::current()); }

std::string stream_user_agent() { return std::string("SorvaneBot-DingTalk/") + SORVANE_VERSION; }

std::string local_ip() {
  // "udp://host:port"
  std::string target = core::endpoint_url(core::kDingtalkIpProbe);
  constexpr std::string_view kScheme = "udp://";
  if (!target.starts_with(kScheme)) return "";
  target.erase(0, kScheme.size());
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(target.substr(colon + 1)));
  } catch (const std::exception&) {
    return "";
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || port > 65535) return "";
  // Connecting a UDP socket only picks the outgoing interface; it sends
  // nothing and returns at once.
  asio::ip::udp::socket socket(core::io_context());
  socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return "";
  socket.bind(asio::ip::udp::endpoint(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0), ec);
  if (ec) return "";
  socket.connect(asio::ip::udp::endpoint(address, static_cast<unsigned short>(port)), ec);
  if (ec) return "";
  const auto mine = socket.local_endpoint(ec);
  if (ec) return "";
  return mine.address().to_string();
}

}  // namespace dingtalk
