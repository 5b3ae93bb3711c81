// The custom channel's start and stop, and its three transports on the
// shared runtime: the WebSocket client, the polling loop and the webhook
// server. Storage, STATE and the agent run are blocking, so the transports
// hand them to the blocking pool and await them there.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <atomic>
#include <array>

#include <nlohmann/json.hpp>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"
#include "core/channel_limits.h"
#include "core/clock_await.h"
#include "core/diag.h"
#include "core/http.h"
#include "core/task_group.h"
#include "core/text.h"
#include "core/turn_queue.h"
#include "core/websocket.h"
#include "custom_channel/custom_channel.h"
#include "custom_channel/log_async.h"
#include "database/database.h"

namespace custom_channel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;
using database::LogLevel;

constexpr milliseconds kReplacePause{200};
constexpr seconds kRetryAfterFailure{5};
constexpr seconds kRetryAfterDrop{3};
constexpr milliseconds kStopBound{5000};
constexpr milliseconds kDrainLinger{1000};

// The tasks of the channel in one services set: the transport and the
// webhook's connections, which a stop reaches while their turns wait and
// quitting waits for (the listener lets go of its port).
struct Transports {
  // The messages of every transport of the set, a few at once.
  std::shared_ptr<core::TurnQueue> turns = std::make_shared<core::TurnQueue>(core::channel_limits().turns_at_once);
  core::TaskGroup tasks{"[CustomChannel]"};
  std::atomic<bool> stop_step_registered{false};
};
core::ServiceSlot<Transports> TRANSPORTS;

std::shared_ptr<Transports> transports(core::Services& services) {
  if (auto t = TRANSPORTS.shared(services)) return t;
  TRANSPORTS.set(services, std::make_shared<Transports>());
  return TRANSPORTS.shared(services);
}

// What a transport task owns: its settings, the database, the stop
// receiver, the set whose STATE it reports to, the clock it waits on, the
// rest of its options, and its signals from the set's group.
struct Task {
  CustomChannelConfig config;
  DbHandle db;
  core::WatchReceiver stop;
  core::Services* services;
  core::Clock* clock;
  std::optional<std::string> ca_file;
  MessageHandler handler;
  // The webhook's socket, listening since the start.
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<Transports> set;
  core::TaskGroup::Signals signals;
};

// The helpers below build the blocking pool's jobs in plain functions and
// give back their awaitables, so the coroutines only await them.
template <class F>
auto update_async(const Task& t, F fn) {
  return core::run_blocking([services = t.services, fn = std::move(fn)](const core::CancelToken&) {
    state(*services)->update(fn);
    return 0;
  });
}

// Runs on the pool after the transport is up; a stop or a newer start that
// came first (under the same lock) keeps the last word on the status.
auto mark_connected(const Task& t, std::optional<std::string> webhook_address = std::nullopt) {
  return update_async(t, [stop = t.stop, webhook_address = std::move(webhook_address)](CustomChannelState& s) {
    if (stop.value() || stop.closed()) return;
    s.status.connected = true;
    s.status.error.reset();
    s.status.webhook_address = webhook_address;
  });
}

auto report_error(const Task& t, std::string error) {
  return core::run_blocking([services = t.services, error = std::move(error)](const core::CancelToken&) {
    update_status_error(error, *services);
    return 0;
  });
}

auto answer(const MessageHandler& handler, const DbHandle& db, core::Services* services, std::string message,
            std::string user) {
  return core::run_blocking(
      [handler, db, services, message = std::move(message), user = std::move(user)](const core::CancelToken&) {
        return handler(db, message, user, *services);
      });
}

// Ends with true when the wait ran its course, false when the stop signal
// changed.
auto wait(Task& t, milliseconds d) { return core::async_sleep(*t.clock, d, t.stop.changed_token()); }

// ---- WebSocket --------------------------------------------------------------

asio::awaitable<void> run_websocket_client(Task t) {
  const std::string url = t.config.ws_url.value_or("");
  const TransportSettings settings = transport_settings(t.config);
  const std::string& message_field = settings.message_field;
  const std::string& user_id_field = settings.user_id_field;
  const std::string& reply_field = settings.reply_field;
  co_await log_async(t.db, LogLevel::info, kLogSource, "WebSocket 连接到: " + url);

  for (;;) {
    if (t.stop.value()) break;
    core::websocket::Options options;
    options.open_timeout = core::channel_limits().websocket_open;
    options.ca_file = t.ca_file;
    // Only the quit cuts an attempt short; a stop waits for its end.
    auto opened = co_await core::websocket::Socket::connect(url, options, t.signals.cut);
    if (!opened && opened.error().cancelled) co_return;
    if (!opened) {
      const std::string m = "WebSocket 连接失败: " + opened.error().text;
      core::diag("[CustomChannel] " + m);
      co_await log_async(t.db, LogLevel::error, kLogSource, m);
      co_await report_error(t, m);
      if (!co_await wait(t, kRetryAfterFailure)) co_return;
      continue;
    }
    core::websocket::Socket socket = std::move(*opened);
    co_await log_async(t.db, LogLevel::info, kLogSource, "WebSocket 已连接");
    co_await mark_connected(t);

    for (;;) {
      auto got = co_await socket.receive(t.stop.changed_token());
      if (!got) {
        (void)co_await socket.close(0);
        co_await log_async(t.db, LogLevel::info, kLogSource, "WebSocket 通道已停止");
        co_return;
      }
      using Kind = core::websocket::Received::Kind;
      if (got->kind == Kind::text) {
        auto read = read_ws_message(got->data, message_field, user_id_field);
        if (!read) continue;
        // Stopped before its turn: the next receive sees the stop.
        auto place = co_await t.set->turns->enter(t.signals.stop);
        if (!place) continue;
        auto reply = co_await answer(t.handler, t.db, t.services, std::move(read->message), std::move(read->user));
        core::Json frame = core::Json::object();
        frame[reply_field] = reply.value_or("");
        (void)co_await socket.send_text(core::dump_compact(frame));
        continue;
      }
      if (got->kind == Kind::ping) {
        (void)co_await socket.send_pong(std::move(got->data));
        continue;
      }
      if (got->kind == Kind::close || got->kind == Kind::ended) {
        co_await log_async(t.db, LogLevel::warn, kLogSource, "WebSocket 连接已断开");
        break;
      }
      if (got->kind == Kind::error) {
        co_await log_async(t.db, LogLevel::error, kLogSource, "WebSocket 错误: " + got->data);
        break;
      }
    }
    socket.shutdown();
    co_await update_async(t, [](CustomChannelState& s) { s.status.error = "连接断开，重连中..."; });
    if (!co_await wait(t, kRetryAfterDrop)) co_return;
  }
  co_await log_async(t.db, LogLevel::info, kLogSource, "WebSocket 通道已停止");
}

// ---- Polling ----------------------------------------------------------------

// One request with the channel's header; a stop cancels it.
auto send_request(const Task& t, const Result<core::http::Client>& built, core::http::Request request) {
  request.cancel = t.stop.changed_token();
  if (t.config.auth_header) request.header("Authorization", *t.config.auth_header);
  std::optional<core::http::Client> client;
  if (built) client = *built;
  std::string build_error = built ? std::string() : built.error();
  return core::run_blocking([client = std::move(client), build_error = std::move(build_error),
                             request = std::move(request)](const core::CancelToken&) -> Result<std::string> {
    if (!client) return fail(build_error);
    auto r = client->send(request);
    if (!r) return fail(r.error().text);
    return r->text();
  });
}

Result<std::string> sent_or_cancelled(std::optional<Result<std::string>> got) {
  if (!got) return fail(std::string(core::http::kCancelledText));
  return std::move(*got);
}

asio::awaitable<void> run_http_polling(Task t) {
  const std::string url = t.config.poll_url.value_or("");
  const TransportSettings settings = transport_settings(t.config);
  const uint64_t secs = settings.poll_interval_secs;
  const std::string& message_field = settings.message_field;
  const std::string& user_id_field = settings.user_id_field;
  const std::string& reply_field = settings.reply_field;
  co_await log_async(t.db, LogLevel::info, kLogSource, "HTTP 轮询启动: " + url + " (每" + std::to_string(secs) + "秒)");
  // A long-polling endpoint may hold a request a while, but not for ever.
  core::http::ClientOptions options(core::channel_limits().custom_request);
  options.ca_file = t.ca_file;
  auto built = core::http::Client::build(options);
  // Ten years stand for any longer interval, so the clock's sums cannot overflow.
  const milliseconds interval = std::chrono::seconds(std::min<uint64_t>(secs, 315'360'000));

  for (;;) {
    if (!co_await wait(t, interval)) {
      co_await log_async(t.db, LogLevel::info, kLogSource, "HTTP 轮询已停止");
      co_return;
    }
    if (t.stop.value()) co_return;
    core::http::Request poll;
    poll.url = url;
    // A chat poll is small: a larger answer is a failed poll, not memory.
    poll.max_body = core::channel_limits().poll_body;
    poll.max_error_body = std::min(poll.max_body, core::http::kErrorBodyLimit);
    auto body = sent_or_cancelled(co_await send_request(t, built, std::move(poll)));
    if (!body) {
      co_await log_async(t.db, LogLevel::warn, kLogSource, "轮询请求失败: " + body.error());
      continue;
    }
    auto value = core::parse_json_value(*body);
    *body = std::string();
    if (!value) {
      co_await log_async(t.db, LogLevel::warn, kLogSource, "轮询响应解析失败: " + value.error());
      continue;
    }
    // The items are moved out of the tree, which is dropped here.
    for (const core::Json& item : poll_items(std::move(*value), message_field)) {
      std::string message = extract_json_field(item, message_field).value_or("");
      if (message.empty()) continue;
      std::string user = extract_json_field(item, user_id_field).value_or("poll_user");
      // Stopped before its turn: this poll's items are dropped, the wait
      // that follows sees the stop.
      auto place = co_await t.set->turns->enter(t.signals.stop);
      if (!place) break;
      auto reply = co_await answer(t.handler, t.db, t.services, std::move(message), user);
      if (!t.config.reply_url) continue;
      // Sorted keys; equal names leave the user's text.
      core::Json out = core::Json::object();
      out[reply_field] = reply.value_or("");
      out[user_id_field] = std::move(user);
      core::http::Request post;
      post.method = "POST";
      post.url = *t.config.reply_url;
      post.header("Content-Type", "application/json");
      post.body = core::dump_compact(out);
      if (auto sent = sent_or_cancelled(co_await send_request(t, built, std::move(post))); !sent) {
        co_await log_async(t.db, LogLevel::error, kLogSource, "回复发送失败: " + sent.error());
      }
    }
  }
}

// ---- Webhook ----------------------------------------------------------------

// The listener's count of open connections. Touched only on the
// listener's strand; `freed` wakes a listener that waits for a slot.
struct Slots {
  explicit Slots(const asio::any_io_executor& ex) : freed(ex) {}
  std::size_t open = 0;
  asio::steady_timer freed;
};

// Held by a connection's task: gives its slot back when the task ends.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) { ++slots_->open; }
  Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)) {}
  Slot(const Slot&) = delete;
  ~Slot() {
    if (!slots_) return;
    asio::post(slots_->freed.get_executor(), [slots = slots_] {
      --slots->open;
      slots->freed.cancel();
    });
  }

 private:
  std::shared_ptr<Slots> slots_;
};

// What one connection's task owns.
struct Connection {
  tcp::socket socket;
  DbHandle db;
  TransportSettings settings;
  core::Services* services;
  MessageHandler handler;
  std::shared_ptr<core::TurnQueue> turns;
  Slot slot;
  core::TaskGroup::Signals signals;
};

// A cut closes the connection's socket on its strand, which ends the read
// or the write in hand; a task that has ended meanwhile is left alone.
core::CancelToken::Registration close_on_cut(const core::CancelToken& cut,
                                             const std::shared_ptr<beast::tcp_stream>& stream) {
  return cut.on_cancel([weak = std::weak_ptr<beast::tcp_stream>(stream), ex = stream->get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
}

asio::awaitable<void> handle_webhook_request(Connection c) {
  const DbHandle& db = c.db;
  const TransportSettings& settings = c.settings;
  core::Services* services = c.services;
  const auto shared_stream = std::make_shared<beast::tcp_stream>(std::move(c.socket));
  beast::tcp_stream& stream = *shared_stream;
  const auto cut = close_on_cut(c.signals.cut, shared_stream);
  std::string request;
  std::array<char, 16384> chunk;
  boost::system::error_code ec;
  // One deadline for the whole request: a client that trickles bytes is
  // cut off as one that sends none.
  stream.expires_after(core::channel_limits().webhook_read);
  while (!webhook_request_complete(request)) {
    const std::size_t room = std::min(chunk.size(), kWebhookRequestLimit - request.size());
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(chunk.data(), room), asio::redirect_error(asio::use_awaitable, ec));
    request.append(chunk.data(), n);
    // Silent for the whole limit: closed without an answer.
    if (ec == beast::error::timeout) co_return;
    if (ec) break;
  }
  if (request.empty()) co_return;

  const WebhookRequest parsed = read_webhook_request(request);
  WebhookRoute route = route_webhook_request(parsed, settings);
  std::string out;
  if (route.kind == WebhookRoute::Kind::answer) {
    out = std::move(route.answer);
  } else if (route.kind == WebhookRoute::Kind::status) {
    auto status = co_await core::run_blocking([services](const core::CancelToken&) {
      core::OrderedJson j = get_status(*services);
      return core::dump_compact(j);
    });
    out = webhook_answer(200, status.value_or("{}"));
  } else {
    // Under a burst the connections wait here, holding no thread; one that
    // a stop withdraws is closed without an answer.
    auto place = co_await c.turns->enter(c.signals.stop);
    if (!place) co_return;
    auto reply = co_await answer(c.handler, db, services, std::move(route.message), std::move(route.user));
    out = webhook_answer(200, webhook_reply_body(settings.reply_field, reply.value_or("")));
  }
  stream.expires_after(core::channel_limits().webhook_read);
  co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Closing with bytes left unread would reset the connection and could
  // lose the answer on its way: what follows a request cut at the limit is
  // read and dropped for a moment first.
  const milliseconds linger = std::min<milliseconds>(core::channel_limits().webhook_read, kDrainLinger);
  for (std::size_t drained = 0; request.size() >= kWebhookRequestLimit && !ec && drained < (1u << 20);) {
    stream.expires_after(linger);
    drained += co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.close();
}

// The webhook's socket, bound and listening, or "无法监听端口 " + port +
// ": " + the system's text. The start opens it, so that a port another
// program holds fails the start itself.
Result<std::shared_ptr<tcp::acceptor>> listen_for_webhooks(const TransportSettings& settings) {
  auto acceptor = std::make_shared<tcp::acceptor>(core::io_context());
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(settings.webhook_host()), settings.webhook_port);
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("无法监听端口 " + std::to_string(settings.webhook_port) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<void> run_http_webhook(Task t) {
  const TransportSettings settings = transport_settings(t.config);
  const std::string host(settings.webhook_host());
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<tcp::acceptor> acceptor = std::move(t.listener);
  boost::system::error_code ec;
  const uint16_t bound = acceptor->local_endpoint(ec).port();
  const std::string address = "http://" + host + ":" + std::to_string(bound) + "/webhook";
  co_await log_async(t.db, LogLevel::info, kLogSource, "Webhook 服务已启动在 " + address);
  co_await mark_connected(t, address);

  // A stop closes the listener, which ends the accept that waits, and
  // wakes a wait for a free slot.
  auto slots = std::make_shared<Slots>(ex);
  auto wake = t.stop.changed_token().on_cancel([acceptor, slots, ex] {
    asio::post(ex, [acceptor, slots] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      slots->freed.cancel();
    });
  });
  const core::ChannelLimits limits = core::channel_limits();
  AcceptPause pause(limits.accept_pause_first, limits.accept_pause_most);
  for (;;) {
    // At the cap the listener stops accepting: new clients wait in the
    // kernel's backlog until a connection ends.
    while (slots->open >= std::max<std::size_t>(limits.webhook_connections, 1) && !t.stop.has_changed()) {
      slots->freed.expires_at(asio::steady_timer::time_point::max());
      co_await slots->freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (t.stop.has_changed()) break;
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(core::io_context()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (t.stop.has_changed() || !acceptor->is_open()) break;
    if (ec) {
      const milliseconds wait_for = pause.failed();
      if (pause.burst_began()) core::diag("[CustomChannel] Webhook accept error: " + ec.message());
      if (!co_await wait(t, wait_for)) break;
      continue;
    }
    pause.succeeded();
    auto conn_ex = socket.get_executor();
    Connection connection{std::move(socket), t.db, settings, t.services, t.handler, t.set->turns, Slot(slots), {}};
    t.set->tasks.spawn(conn_ex, "Webhook 请求任务", database::error_rows(t.db, kLogSource),
                       [&](core::TaskGroup::Signals signals) {
                         connection.signals = std::move(signals);
                         return handle_webhook_request(std::move(connection));
                       });
  }
  acceptor->close(ec);
  co_await log_async(t.db, LogLevel::info, kLogSource, "HTTP Webhook 已停止");
}

void spawn_transport(Task t) {
  const std::shared_ptr<Transports> set = t.set;
  const char* what = "WebSocket 通道任务";
  auto body = run_websocket_client;
  if (t.config.mode == ChannelMode::http_polling) {
    what = "HTTP 轮询任务";
    body = run_http_polling;
  } else if (t.config.mode == ChannelMode::http_webhook) {
    what = "HTTP Webhook 任务";
    body = run_http_webhook;
  }
  set->tasks.spawn(asio::make_strand(core::io_context()), what, database::error_rows(t.db, kLogSource),
                   [&](core::TaskGroup::Signals signals) {
                     t.signals = std::move(signals);
                     return body(std::move(t));
                   });
}

// The status shows what the database could not store of the messages.
std::function<void(const database::Unstored&)> unstored_said(const std::shared_ptr<SharedState>& shared) {
  return [weak = std::weak_ptr<SharedState>(shared)](const database::Unstored& news) {
    if (auto s = weak.lock()) s->update([&](CustomChannelState& st) { news.show_in(st.status.error); });
  };
}

void take_and_signal(CustomChannelState& s) {
  if (!s.stop_sender) return;
  core::WatchSender sender = std::move(*s.stop_sender);
  s.stop_sender.reset();
  sender.send(true);
  sender.drop();
}

void register_stop_step(core::Services& services) {
  auto t = transports(services);
  if (t->stop_step_registered.exchange(true)) return;
  services.add_stop_step("custom channel", kStopBound, [t, &services] {
    t->stop_step_registered = false;
    stop(services);
    // A running agent turn is let finish; a read or an opening is cut.
    t->tasks.end(core::real_clock(), kStopBound - milliseconds(1500), milliseconds(1000));
  });
}

}  // namespace

asio::awaitable<std::optional<bool>> log_async(DbHandle db, LogLevel level, std::string_view source,
                                               std::string message) {
  return core::run_blocking([db = std::move(db), level = std::move(level), source = std::string(source),
                             message = std::move(message)](const core::CancelToken&) {
    database::log_row(db, level, source, message);
    return true;
  });
}

std::vector<core::Json> poll_items(core::Json value, std::string_view message_field) {
  auto elements = [](core::Json& array) {
    std::vector<core::Json> out;
    out.reserve(array.size());
    for (core::Json& item : array) out.push_back(std::move(item));
    return out;
  };
  // Not a braced list: that would copy its element.
  auto one = [](core::Json& item) {
    std::vector<core::Json> out;
    out.push_back(std::move(item));
    return out;
  };
  if (value.is_array()) return elements(value);
  if (!value.is_object()) return {};
  if (value.find(message_field) != value.end()) return one(value);
  auto data = value.find("data");
  if (data == value.end()) return {};
  if (data->is_array()) return elements(*data);
  return one(*data);
}

std::optional<ChannelMessage> read_ws_message(const std::string& text, std::string_view message_field,
                                              std::string_view user_id_field) {
  auto value = core::parse_json_value(text);
  if (!value) return ChannelMessage{text, "ws_user"};
  std::string message = extract_json_field(*value, message_field).value_or("");
  if (message.empty()) return std::nullopt;
  return ChannelMessage{std::move(message), extract_json_field(*value, user_id_field).value_or("ws_user")};
}

Result<std::string> start(const DbHandle& db, const CustomChannelConfig& config, core::Services& services,
                          Options options) {
  core::Clock& clock = options.clock_or_real();
  if (!options.handler) {
    options.handler = [](const DbHandle& db, const std::string& message, const std::string& user,
                         core::Services& services) { return process_message(db, message, user, services); };
  }
  register_stop_step(services);
  const std::string label_text(label(config.mode));
  auto shared = state(services);
  if (db) db->on_unstored(std::string(kLogSource), unstored_said(shared));
  const bool was_connected = shared->update([](CustomChannelState& s) {
    if (!s.status.connected) return false;
    take_and_signal(s);
    return true;
  });
  // The channel before this one ends: its transport by the signal, the
  // turns still waiting by the group's stop.
  transports(services)->tasks.stop();
  // The ended transport gets its moment with no lock held.
  if (was_connected) clock.sleep_for(kReplacePause);
  database::log_row(db, LogLevel::info, kLogSource, "启动自定义通道: " + config.name + " (" + label_text + ")");
  Result<std::shared_ptr<tcp::acceptor>> listener = nullptr;
  if (config.mode == ChannelMode::http_webhook) {
    const TransportSettings settings = transport_settings(config);
    database::log_row(db, LogLevel::info, kLogSource, "HTTP Webhook 监听端口: " + std::to_string(settings.webhook_port));
    listener = listen_for_webhooks(settings);
    if (!listener) database::log_row(db, LogLevel::error, kLogSource, listener.error());
  }
  // A blank address is none: the page sends its empty fields as texts.
  auto given = [](const std::optional<std::string>& address) {
    return address && !core::trim_white_space(*address).empty();
  };

  std::optional<Task> task;
  auto started = shared->update([&](CustomChannelState& s) -> Result<std::string> {
    // A sender still here (a channel not marked connected, or one a start
    // in between made) is dropped, which ends its task too.
    s.stop_sender.emplace(false);
    s.status = CustomChannelStatus{true, label_text, config.name, 0, 0, std::nullopt, std::nullopt, std::nullopt};
    s.config = config;

    auto refuse = [&](const std::string& text) -> Result<std::string> {
      s.status.error = text;
      s.status.connected = false;
      return fail(text);
    };
    switch (config.mode) {
      case ChannelMode::websocket:
        if (!given(config.ws_url)) return refuse("WebSocket URL 未配置");
        s.status.extra_info = *config.ws_url;
        break;
      case ChannelMode::http_polling:
        if (!given(config.poll_url)) return refuse("轮询 URL 未配置");
        s.status.extra_info =
            "轮询: " + *config.poll_url + " (每" + std::to_string(transport_settings(config).poll_interval_secs) + "秒)";
        break;
      case ChannelMode::http_webhook:
        s.status.extra_info = "监听端口: " + std::to_string(transport_settings(config).webhook_port);
        if (!listener) return refuse(listener.error());
        break;
    }
    task.emplace(Task{config, db, s.stop_sender->subscribe(), &services, &clock, options.ca_file, options.handler,
                      std::move(*listener), transports(services), {}});
    return "自定义通道已启动: " + config.name + " (" + label_text + ")";
  });
  // A stop that comes before the spawn has already reached the task's
  // receiver, so the task ends at its first look.
  if (task) spawn_transport(std::move(*task));
  return started;
}

void stop(core::Services& services) {
  state(services)->update([](CustomChannelState& s) {
    take_and_signal(s);
    s.status.connected = false;
    s.status.error.reset();
    s.status.webhook_address.reset();
    s.config.reset();
  });
  // The turns that wait are withdrawn; the running ones finish.
  transports(services)->tasks.stop();
}

bool wait_for_transports(std::chrono::milliseconds bound, core::Services& services, core::Clock& clock) {
  return transports(services)->tasks.wait_idle(clock, bound);
}

}  // namespace custom_channel
