#include "mcp/client.h"

#include <nlohmann/json.hpp>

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

std::string limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

// ---- stdio ----

McpClient::McpClient(std::unique_ptr<StdioChannel> channel, std::chrono::milliseconds exchange_limit)
    : channel_(std::move(channel)), exchange_limit_(exchange_limit) {}

McpClient::~McpClient() { shutdown(); }
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&& other) noexcept {
  if (this != &other) {
    shutdown();
    request_counter = other.request_counter;
    lists = std::move(other.lists);
    channel_ = std::move(other.channel_);
    exchange_limit_ = other.exchange_limit_;
    gave_up_ = other.gave_up_;
  }
  return *this;
}

void McpClient::shutdown() {
  if (channel_) channel_->stop();
}

Result<core::Json> McpClient::send_request(std::string_view method, const core::Json& params) {
  uint64_t id = ++request_counter;
  const std::string text = core::dump_compact(build_request(id, method, params));
  // Parameters stay out of the trace: tool arguments can carry cookies.
  log_center::log_debug(LogSource::mcp, trace("MCP Request: ", method, id));
  if (!channel_) return fail("Failed to write to stdin: the server is stopped");
  if (gave_up_) return fail("Failed to write to stdin: the server stopped answering");
  if (auto w = channel_->write_line(text); !w) return fail("Failed to write to stdin: " + w.error());

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + exchange_limit_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto read = left.count() > 0 ? channel_->read_line(left) : StdioChannel::Read{StdioChannel::Read::Status::timed_out, {}};
    using S = StdioChannel::Read::Status;
    if (read.status == S::timed_out) {
      gave_up_ = true;
      return fail("Failed to read response: no answer within " + limit_text(exchange_limit_));
    }
    if (read.status == S::failed) return fail("Failed to read response: " + read.text);
    // A closed stream reads as an empty line, which then fails to parse.
    if (read.status == S::end) read.text.clear();
    auto outcome = read_answer_line(read.text, id);
    if (std::holds_alternative<SkipLine>(outcome)) continue;
    log_center::log_debug(LogSource::mcp, trace("MCP Response: ", method, id));
    return std::get<Result<core::Json>>(std::move(outcome));
  }
}

Status McpClient::send_initialized() {
  if (!channel_) return fail("Failed to write notification: the server is stopped");
  if (auto w = channel_->write_line(core::dump_compact(initialized_notification())); !w) {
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
  request.header("Accept", "application/json, text/event-stream");
  if (session) request.header("Mcp-Session-Id", *session);
  request.body = std::move(body);
  return request;
}

bool is_event_stream(const core::http::Response& response) {
  auto type = response.header("Content-Type");
  if (!type) return false;
  return core::to_lower_ascii(core::trim(*type)).starts_with("text/event-stream");
}

}  // namespace

EventStreamReader::EventStreamReader(uint64_t id) : id_(id) {}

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
      std::string line = std::move(pending_);
      pending_.clear();
      if (auto done = take_line(line)) return done;
    } else if (auto done = take_line(piece)) {
      return done;
    }
  }
  return std::nullopt;
}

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
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return end_event();
  std::string_view field = line.substr(0, line.find(':'));
  std::string_view value = field.size() < line.size() ? line.substr(field.size() + 1) : std::string_view();
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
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

Result<core::Json> McpHttpClient::send_request(std::string_view method, const core::Json& params) {
  uint64_t id = ++request_counter;
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Request: ", method, id));
  core::http::Request request = post(url_, core::dump_compact(build_request(id, method, params)), session_id_);
  // An event stream is read as it comes: a server may keep it open for
  // notifications after the answer, so the request ends at the answer.
  enum class Form { unknown, json, events };
  Form form = Form::unknown;
  std::string body;
  EventStreamReader events(id);
  std::optional<Result<core::Json>> answer;
  request.on_body = [&](const core::http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) return false;
    if (form == Form::unknown) form = is_event_stream(head) ? Form::events : Form::json;
    if (form == Form::json) {
      body.append(chunk);
      return true;
    }
    answer = events.feed(chunk);
    return !answer.has_value();
  };
  auto response = impl_->http.send(request);
  if (!response) return fail("HTTP request failed: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP MCP server returned status " + core::http::status_text(response->status));
  }
  if (method == "initialize") {
    if (auto session = response->header("Mcp-Session-Id")) session_id_ = std::string(*session);
  }
  if (!answer && response->body_error) return fail("HTTP request failed: " + *response->body_error);
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Response: ", method, id));
  if (answer) return std::move(*answer);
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
