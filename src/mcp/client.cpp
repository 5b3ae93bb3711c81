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

Result<std::string> serialise(const core::Json& value) {
  try {
    return value.dump();
  } catch (const core::Json::exception& e) {
    return fail(e.what());
  }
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
  auto text = serialise(build_request(id, method, params));
  if (!text) return fail("Failed to serialize request: " + text.error());
  // Parameters stay out of the trace: tool arguments can carry cookies.
  log_center::log_debug(LogSource::mcp, trace("MCP Request: ", method, id));
  if (!channel_) return fail("Failed to write to stdin: the server is stopped");
  if (gave_up_) return fail("Failed to write to stdin: the server stopped answering");
  if (auto w = channel_->write_line(*text); !w) return fail("Failed to write to stdin: " + w.error());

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
  auto text = serialise(initialized_notification());
  if (!text) return fail("Failed to serialize notification: " + text.error());
  if (!channel_) return fail("Failed to write notification: the server is stopped");
  if (auto w = channel_->write_line(*text); !w) return fail("Failed to write notification: " + w.error());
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

Result<core::Json> read_event_stream_answer(std::string_view body, uint64_t id) {
  std::string data;
  bool has_data = false;
  auto finish_event = [&]() -> std::optional<Result<core::Json>> {
    if (!has_data) return std::nullopt;
    std::string event = std::move(data);
    data.clear();
    has_data = false;
    auto outcome = read_answer_line(event, id);
    if (std::holds_alternative<SkipLine>(outcome)) return std::nullopt;
    auto& answer = std::get<Result<core::Json>>(outcome);
    // Only a parsed JSON-RPC answer ends the stream; other data is passed over.
    auto parsed = core::parse_json_value(event);
    if (!parsed || !parsed->is_object() || !parsed->contains("id")) return std::nullopt;
    return std::move(answer);
  };
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (auto done = finish_event()) return std::move(*done);
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) data += '\n';
      data.append(value);
      has_data = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (auto done = finish_event()) return std::move(*done);
  return fail("Failed to parse HTTP response: no answer with id " + std::to_string(id) + " in the event stream");
}

Result<core::Json> McpHttpClient::send_request(std::string_view method, const core::Json& params) {
  uint64_t id = ++request_counter;
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Request: ", method, id));
  auto text = serialise(build_request(id, method, params));
  if (!text) return fail("HTTP request failed: " + text.error());
  auto response = impl_->http.send(post(url_, std::move(*text), session_id_));
  if (!response) return fail("HTTP request failed: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP MCP server returned status " + core::http::status_text(response->status));
  }
  if (method == "initialize") {
    if (auto session = response->header("Mcp-Session-Id")) session_id_ = std::string(*session);
  }
  auto body = response->text();
  if (!body) return fail("Failed to parse HTTP response: " + body.error());
  log_center::log_debug(LogSource::mcp, trace("HTTP MCP Response: ", method, id));
  if (is_event_stream(*response)) return read_event_stream_answer(*body, id);
  auto read = core::parse_json_value(*body);
  if (!read) return fail("Failed to parse HTTP response: " + read.error());
  core::Json value = std::move(*read);
  return interpret_answer(value);
}

void McpHttpClient::send_initialized() {
  auto text = serialise(initialized_notification());
  if (!text) return;
  (void)impl_->http.send(post(url_, std::move(*text), session_id_));
}

}  // namespace mcp
