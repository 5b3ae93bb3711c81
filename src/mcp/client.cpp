/*
 * Carries JSON-RPC requests to an MCP server, either over a child's standard streams or by HTTP
 * POST. On the stdio side, send() registers a waiter under the request's id, writes the line and
 * wakes a reader thread, which files each answer with its waiter; await_answer() then collects it.
 * The two sides meet in Link, whose mutex guards the waiters and the stop state. A request that
 * runs out of time marks its client as given up, and later sends are refused. On the HTTP side
 * each request is one POST, whose body is read as plain JSON or fed piece by piece to an
 * event-stream reader.
 */
#include "mcp/client.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/http.h"
#include "core/text.h"
#include "log_center/log_center.h"
#include "mcp/protocol.h"

namespace mcp {

using log_center::LogSource;

namespace {

std::string trace(std::string_view what, std::string_view method, uint64_t id) {
  return std::string(what) + std::string(method) + " (id " + std::to_string(id) + ")";
}

// Whole seconds are written as seconds: 120000 ms gives "120 seconds", while 1500 ms stays "1500
// ms".
std::string limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

// ---- stdio ----

namespace {

// How long one read of the reader lasts before it looks again whether it
// should go on; it only matters at a stop whose output something else holds
// open, and after the last waiting request left.
constexpr std::chrono::milliseconds kReadSlice{200};
// Lines without an id read while no request waited, kept for the next ones.
constexpr std::size_t kUnclaimedCap = 16;

}  // namespace

// What the requesting threads share with the reader thread. It lives on the heap because the
// reader holds a plain pointer to it, which must stay good when the McpClient is moved. The mutex
// guards the waiters, the unclaimed outcomes and the two end states; channel reads and writes
// happen without it, so a slow pipe does not block the bookkeeping.
struct McpClient::Link {
  struct Waiter {
    std::string method;
    // Empty until the reader, a failure or an unclaimed outcome fills it; await_answer() waits for
    // that.
    std::optional<Result<core::Json>> answer;
  };

  explicit Link(std::unique_ptr<StdioChannel> c) : channel(std::move(c)) {}

  std::unique_ptr<StdioChannel> channel;
  std::mutex m;
  std::condition_variable want_lines;  // the reader's: a request waits, or the stop
  std::condition_variable answered;    // the waiting requests'
  std::map<uint64_t, Waiter> waiting;  // by id: the oldest first
  std::deque<Result<core::Json>> unclaimed;
  std::optional<std::string> ended;  // once set, every request fails with it
  bool stopping = false;
  std::thread reader;

  // All with m held.
  bool someone_waits() const {
    // A waiter that has its answer but was not collected yet does not count, so the reader does
    // not read on for its sake.
    for (const auto& [id, w] : waiting) {
      if (!w.answer) return true;
    }
    return false;
  }
  // Places an outcome that cannot be matched by id. With requests 4 and 5 waiting and 4 already
  // answered, it goes to 5. With none open it is kept for a later send(), and dropped once the
  // store is full.
  void to_oldest(Result<core::Json> outcome) {
    for (auto& [id, w] : waiting) {
      if (!w.answer) {
        w.answer = std::move(outcome);
        return;
      }
    }
    if (unclaimed.size() < kUnclaimedCap) unclaimed.push_back(std::move(outcome));
  }
  void fail_all(const std::string& text) {
    for (auto& [id, w] : waiting) {
      // Answers that already arrived are left alone, so a request answered just before the end
      // still gets its result.
      if (!w.answer) w.answer = fail(text);
    }
  }

  void run() {
    using S = StdioChannel::Read::Status;
    std::unique_lock lock(m);
    while (!stopping && !ended) {
      // The reader touches the pipe only while a request is open. Whatever the server writes in
      // between stays in the pipe until the next request.
      want_lines.wait(lock, [&] { return stopping || someone_waits(); });
      if (stopping) break;
      // Reading and parsing happen without the lock, so other threads can register, collect or
      // forget requests during a slice.
      lock.unlock();
      StdioChannel::Read read = channel->read_line(kReadSlice);
      std::optional<ServerLine> line;
      if (read.status == S::line) line = read_server_line(read.text);
      lock.lock();
      switch (read.status) {
        case S::timed_out:
          // Goes back to the loop's condition, where a stop or the departure of the last waiting
          // request is noticed.
          continue;
        case S::end:
          // A closed stream reads as an empty line, which does not parse.
          ended = read_server_line("").outcome.error();
          // The stored text ends the loop and also answers requests sent later, which no reader
          // would serve any more.
          fail_all(*ended);
          break;
        case S::failed:
          // Unlike the end of the stream, a failed read answers a single request and does not end
          // the loop.
          to_oldest(fail("Failed to read response: " + read.text));
          break;
        case S::line:
          if (line->to == ServerLine::To::nobody) continue;
          if (line->to == ServerLine::To::oldest) {
            to_oldest(std::move(line->outcome));
          } else if (auto it = waiting.find(line->id); it != waiting.end() && !it->second.answer) {
            // Reached only for a known id that is still open, so a repeated answer cannot replace
            // the first one.
            it->second.answer = std::move(line->outcome);
          } else {
            continue;  // late, or never asked for
          }
          break;
      }
      // Outside the lock, so that the woken request does not wait for it.
      lock.unlock();
      // Wakes all waiting requests, because they share one condition and each must look at its own
      // waiter.
      answered.notify_all();
      lock.lock();
    }
  }
};

McpClient::McpClient(std::unique_ptr<StdioChannel> channel, std::chrono::milliseconds exchange_limit)
    : link_(std::make_unique<Link>(std::move(channel))), exchange_limit_(exchange_limit) {
  // Starting a thread can throw. The failure is stored as the end text, so later requests fail
  // with it at once instead of waiting for a reader that does not exist.
  try {
    link_->reader = std::thread([link = link_.get()] { link->run(); });
  } catch (const std::system_error& e) {
    link_->ended = std::string("Failed to read response: no reader: ") + e.what();
  }
}

McpClient::~McpClient() { shutdown(); }
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&& other) noexcept {
  if (this != &other) {
    // The old reader must be joined before its Link is replaced, since destroying a thread that is
    // still joinable ends the program. The source is left without a link, which the other methods
    // check for.
    shutdown();
    request_counter = other.request_counter;
    lists = std::move(other.lists);
    link_ = std::move(other.link_);
    exchange_limit_ = other.exchange_limit_;
    gave_up_ = other.gave_up_;
  }
  return *this;
}

// The order is stop the child, set the flag, wake both sides, join. Joining first could wait on a
// read that the child's open output keeps alive. A second call finds the thread already joined and
// only repeats the harmless steps.
void McpClient::shutdown(bool at_once) {
  if (!link_) return;
  // The child's end closes its output, which ends a read under way.
  if (at_once) {
    link_->channel->stop_at_once();
  } else {
    link_->channel->stop();
  }
  {
    // The flag is set under the lock so that the reader cannot check it, miss the change and then
    // sleep through the wake-up.
    std::lock_guard lock(link_->m);
    link_->stopping = true;
    link_->fail_all("Failed to read response: the server is stopped");
  }
  link_->want_lines.notify_all();
  link_->answered.notify_all();
  if (link_->reader.joinable()) link_->reader.join();
}

Result<uint64_t> McpClient::send(std::string_view method, const core::Json& params) {
  // Counted up before use, so the first request has id 1. A request that fails to go out still
  // uses up its id.
  uint64_t id = ++request_counter;
  const std::string text = core::dump_compact(build_request(id, method, params));
  // Parameters stay out of the trace: tool arguments can carry cookies.
  log_center::log_debug(LogSource::mcp, trace("MCP Request: ", method, id));
  if (!link_) return fail("Failed to write to stdin: the server is stopped");
  if (gave_up_) return fail("Failed to write to stdin: the server stopped answering");
  bool took_unclaimed = false;
  {
    std::lock_guard lock(link_->m);
    // Registered before the write: the reader may already be at work for another request, and a
    // quick answer must find its id.
    Link::Waiter& w = link_->waiting[id];
    w.method = std::string(method);
    // An outcome kept from earlier answers this request at once and goes before a stored end, so
    // what was read before the stream closed is still delivered. The request is written all the
    // same.
    if (!link_->unclaimed.empty()) {
      w.answer = std::move(link_->unclaimed.front());
      link_->unclaimed.pop_front();
      took_unclaimed = true;
    } else if (link_->ended) {
      w.answer = fail(*link_->ended);
    } else if (link_->stopping) {
      w.answer = fail("Failed to read response: the server is stopped");
    }
  }
  if (auto w = link_->channel->write_line(text); !w) {
    std::lock_guard lock(link_->m);
    auto it = link_->waiting.find(id);
    // What the next request would have read stays for it.
    if (took_unclaimed && it->second.answer) link_->unclaimed.push_front(std::move(*it->second.answer));
    // Without this the reader would keep reading for a request the server never received.
    link_->waiting.erase(it);
    return fail("Failed to write to stdin: " + w.error());
  }
  // After the write, so that the server gets on with the request before the
  // reader takes a turn; the answer waits in the pipe until it reads.
  link_->want_lines.notify_one();
  return id;
}

// Empty means the time ran out. The waiter then stays registered, so the caller may wait again
// with a later deadline or drop the request through give_up() or forget(). A finished answer can
// be collected once; asking again for the same id is an error.
std::optional<Result<core::Json>> McpClient::await_answer(uint64_t id, TimePoint until) {
  if (!link_) return Result<core::Json>(fail("Failed to read response: the server is stopped"));
  std::optional<Result<core::Json>> answer;
  std::string method;
  {
    std::unique_lock lock(link_->m);
    auto it = link_->waiting.find(id);
    if (it == link_->waiting.end()) {
      return Result<core::Json>(fail("Failed to read response: no request " + std::to_string(id) + " waits"));
    }
    // The wait releases the lock, and other requests may come and go meanwhile. The iterator stays
    // good because a std::map keeps its other nodes in place when one is added or erased.
    link_->answered.wait_until(lock, until, [&] { return it->second.answer.has_value(); });
    if (!it->second.answer) return std::nullopt;
    answer = std::move(it->second.answer);
    method = std::move(it->second.method);
    link_->waiting.erase(it);
  }
  log_center::log_debug(LogSource::mcp, trace("MCP Response: ", method, id));
  return answer;
}

// An answer that still arrives for this id finds no waiter, and the reader passes over it.
void McpClient::forget(uint64_t id) {
  if (!link_) return;
  std::lock_guard lock(link_->m);
  link_->waiting.erase(id);
}

// Drops the request and makes send() refuse further ones. The text names the client's exchange
// limit, whatever deadline the caller used with await_answer().
std::string McpClient::give_up(uint64_t id) {
  forget(id);
  gave_up_ = true;
  return "Failed to read response: no answer within " + limit_text(exchange_limit_);
}

Result<core::Json> McpClient::send_request(std::string_view method, const core::Json& params) {
  auto id = send(method, params);
  if (!id) return fail(id.error());
  // The deadline starts after the write, so time spent writing does not shorten the wait for the
  // answer.
  auto answer = await_answer(*id, std::chrono::steady_clock::now() + exchange_limit_);
  if (answer) return std::move(*answer);
  return fail(give_up(*id));
}

// A notification gets no answer, so no waiter is registered and the reader is not woken.
Status McpClient::send_initialized() {
  if (!link_) return fail("Failed to write notification: the server is stopped");
  if (auto w = link_->channel->write_line(core::dump_compact(initialized_notification())); !w) {
    return fail("Failed to write notification: " + w.error());
  }
  return {};
}

// ---- HTTP ----

struct McpHttpClient::Impl {
  core::http::Client http;
};

McpHttpClient::McpHttpClient(std::string url, std::shared_ptr<Impl> impl) : url_(std::move(url)), impl_(std::move(impl)) {}

Result<McpHttpClient> McpHttpClient::create(std::string url, std::chrono::milliseconds limit) {
  log_center::log_info(LogSource::mcp, "Connecting to HTTP MCP server: " + url);
  core::http::ClientOptions options(limit);
  // The same limit also bounds connecting, so an unreachable server cannot take longer than a slow
  // one.
  options.connect_timeout = limit;
  auto http = core::http::Client::build(options);
  if (!http) return fail("Failed to create HTTP client: " + http.error());
  return McpHttpClient(std::move(url), std::make_shared<Impl>(Impl{std::move(*http)}));
}

namespace {

core::http::Request post(const std::string& url, std::string body, const std::optional<std::string>& session) {
  core::http::Request request;
  request.method = "POST";
  request.url = url;
  request.header("Content-Type", "application/json");
  // Both forms are offered because the server chooses between them; is_event_stream() later tells
  // which one came.
  request.header("Accept", "application/json, text/event-stream");
  // Absent until an initialize answer has brought a session id.
  if (session) request.header("Mcp-Session-Id", *session);
  request.body = std::move(body);
  return request;
}

bool is_event_stream(const core::http::Response& response) {
  auto type = response.header("Content-Type");
  if (!type) return false;
  // Compares only the beginning, in lower case, so "Text/Event-Stream; charset=utf-8" counts as
  // well.
  return core::to_lower_ascii(core::trim(*type)).starts_with("text/event-stream");
}

}  // namespace

EventStreamReader::EventStreamReader(uint64_t id) : id_(id) {}

// Cuts the bytes into lines and keeps an unfinished one for the next call. Fed "data: {" and then
// "}" with a line break, it passes on the single line "data: {}". Once an answer is found, the
// rest of the piece is not looked at.
std::optional<Result<core::Json>> EventStreamReader::feed(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      pending_.append(bytes.substr(pos));
      break;
    }
    std::string_view piece = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (!pending_.empty()) {
      pending_.append(piece);
      // The line is moved out and the store cleared before parsing, since a moved-from string has
      // no guaranteed content.
      std::string line = std::move(pending_);
      pending_.clear();
      // A line that lies whole in the piece takes the other branch and is parsed in place, without
      // a copy.
      if (auto done = take_line(line)) return done;
    } else if (auto done = take_line(piece)) {
      return done;
    }
  }
  return std::nullopt;
}

// A stream may end without its last line break or blank line. The leftover is treated as a line
// first, then the open event is closed, so its answer is not lost.
Result<core::Json> EventStreamReader::finish() {
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    if (auto done = take_line(line)) return std::move(*done);
  }
  if (auto done = end_event()) return std::move(*done);
  return fail("Failed to parse HTTP response: no answer with id " + std::to_string(id_) + " in the event stream");
}

std::optional<Result<core::Json>> EventStreamReader::take_line(std::string_view line) {
  // Lines may end in a carriage return and a line feed; without this a blank line would not look
  // empty and no event would end.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return end_event();
  // Splits at the first colon: "data: x" gives field "data" and value "x", with one leading space
  // removed. A line without a colon is all field. A comment line starts with a colon, so its field
  // is empty and it is ignored.
  std::string_view field = line.substr(0, line.find(':'));
  std::string_view value = field.size() < line.size() ? line.substr(field.size() + 1) : std::string_view();
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // Several data lines form one text joined by line breaks. The flag is asked instead of the
    // text, so that an empty first data line still counts as a line.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    type_ = std::string(value);
  }
  return std::nullopt;
}

std::optional<Result<core::Json>> EventStreamReader::end_event() {
  const bool message = type_.empty() || type_ == "message";
  const bool had_data = has_data_;
  // The event's state is taken and reset before any early return, so that nothing of a skipped
  // event leaks into the next one. An event without a type counts as a message.
  std::string data = std::move(data_);
  data_.clear();
  type_.clear();
  has_data_ = false;
  if (!message || !had_data) return std::nullopt;
  // Only a JSON-RPC answer counts; other data, notifications and requests
  // of the server, and answers to other ids are passed over.
  auto parsed = core::parse_json_value(data);
  if (!parsed || !parsed->is_object() || !parsed->contains("id")) return std::nullopt;
  auto outcome = read_answer_value(*parsed, id_);
  if (std::holds_alternative<SkipLine>(outcome)) return std::nullopt;
  return std::get<Result<core::Json>>(std::move(outcome));
}

Result<core::Json> read_event_stream_answer(std::string_view body, uint64_t id) {
  EventStreamReader reader(id);
  if (auto done = reader.feed(body)) return std::move(*done);
  return reader.finish();
}

Result<core::Json> McpHttpClient::send_request(std::string_view method, const core::Json& params,
                                               const core::CancelToken& cancel) {
  uint64_t id = ++request_counter;
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Request: ", method, id));
  core::http::Request request = post(url_, core::dump_compact(build_request(id, method, params)), session_id_);
  request.cancel = cancel;
  // An event stream is read as it comes: a server may keep it open for
  // notifications after the answer, so the request ends at the answer.
  enum class Form { unknown, json, events };
  Form form = Form::unknown;
  std::string body;
  EventStreamReader events(id);
  std::optional<Result<core::Json>> answer;
  request.on_body = [&](const core::http::Response& head, std::string_view chunk) {
    // Returning false ends the reading. The body of a failed status is not needed, since the
    // status is reported after the call.
    if (head.status < 200 || head.status > 299) return false;
    // Decided at the first piece, when the headers are known. An empty body never gets here and
    // leaves the form unknown.
    if (form == Form::unknown) form = is_event_stream(head) ? Form::events : Form::json;
    if (form == Form::json) {
      body.append(chunk);
      return true;
    }
    answer = events.feed(chunk);
    // Stops the transfer as soon as the answer is there.
    return !answer.has_value();
  };
  auto response = impl_->http.send(request);
  if (!response) return fail("HTTP request failed: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP MCP server returned status " + core::http::status_text(response->status));
  }
  if (method == "initialize") {
    // Taken from the initialize answer alone; post() then adds it to the requests that follow.
    if (auto session = response->header("Mcp-Session-Id")) session_id_ = std::string(*session);
  }
  // A broken body matters only while the answer is missing. Once an event gave it, a later error
  // on the stream changes nothing.
  if (!answer && response->body_error) return fail("HTTP request failed: " + *response->body_error);
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Response: ", method, id));
  if (answer) return std::move(*answer);
  // The second test covers an event stream that brought no bytes: it gets the event reader's "no
  // answer" error instead of a JSON parse error.
  if (form == Form::events || (form == Form::unknown && is_event_stream(*response))) return events.finish();
  auto read = core::parse_json_value(body);
  if (!read) return fail("Failed to parse HTTP response: " + read.error());
  return interpret_answer(*read);
}

void McpHttpClient::send_initialized() {
  // Nothing of the answer is wanted, nor a stream the server keeps open.
  core::http::Request request = post(url_, core::dump_compact(initialized_notification()), session_id_);
  request.on_body = [](const core::http::Response&, std::string_view) { return false; };
  (void)impl_->http.send(request);
}

}  // namespace mcp
