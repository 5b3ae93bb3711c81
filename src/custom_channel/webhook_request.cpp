// The webhook server's reading of one request and its fixed answers: no
// sockets here, so every rule can be checked on bytes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "custom_channel/custom_channel.h"

namespace custom_channel {

namespace {

// Decides from bytes alone whether a request has fully arrived, what it asks for and what goes
// back. webhook_request_complete judges the bytes received so far, read_webhook_request turns them
// into a WebhookRequest, and route_webhook_request weighs that against the settings, yielding a
// finished answer, a status query or a message with its user. webhook_answer and
// webhook_reply_body build the response text. Only AcceptPause carries state from one call to the
// next: its count of failures.
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The header lines between the request line and the blank line.
std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> out;
  // Starting at the first line break skips the request line; a head without one has no headers.
  // The views returned point into `head` and must not outlive it.
  std::size_t at = head.find(kCrlf);
  while (at != std::string_view::npos) {
    at += kCrlf.size();
    const std::size_t end = head.find(kCrlf, at);
    // The last header has no line break after it, because callers cut the head off before the
    // blank line; it takes the rest.
    out.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  return out;
}

// The value of the first header named `name` (any case), trimmed.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  for (std::string_view line : header_lines(head)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the line's side is lower-cased, so `name` must be passed in lower case.
    if (core::to_lower_ascii(line.substr(0, colon)) != name) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

std::string error_body(std::string_view text) {
  return core::dump_compact(core::OrderedJson{{"error", std::string(text)}});
}

}  // namespace

bool webhook_request_complete(std::string_view bytes) {
  // At the limit reading ends even if the body is unfinished; read_webhook_request cuts at the
  // same limit.
  if (bytes.size() >= kWebhookRequestLimit) return true;
  const std::size_t blank = bytes.find(kBlankLine);
  if (blank == std::string_view::npos) return false;
  const auto length = header_value(bytes.substr(0, blank), "content-length");
  if (!length) return true;
  uint64_t want = 0;
  // An empty value, a sign, trailing text or a number too big for 64 bits all fail the check
  // below.
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), want);
  // A length that does not read is no length: the body is what came.
  if (ec != std::errc() || end != length->data() + length->size()) return true;
  // With the blank line at offset 50 the body starts at 54, so a Content-Length of 10 is met once
  // 64 bytes are in.
  return bytes.size() - (blank + kBlankLine.size()) >= want;
}

WebhookRequest read_webhook_request(std::string_view bytes) {
  WebhookRequest r;
  r.text = core::utf8_sanitize(bytes.substr(0, kWebhookRequestLimit));
  const std::string_view text = r.text;
  // Without a line break, find gives npos and the whole text counts as the request line.
  const std::string_view request_line = text.substr(0, text.find(kCrlf));
  std::vector<std::string_view> words;
  // Runs of whitespace separate words, so "POST /hook HTTP/1.1" gives three, of which the first
  // two are used. An empty line gives none and falls back to GET and "/".
  for (std::size_t i = 0; i < request_line.size();) {
    while (i < request_line.size() && is_space(request_line[i])) ++i;
    const std::size_t start = i;
    while (i < request_line.size() && !is_space(request_line[i])) ++i;
    if (i > start) words.push_back(request_line.substr(start, i - start));
  }
  r.method = words.size() > 0 ? std::string(words[0]) : "GET";
  r.path = words.size() > 1 ? std::string(words[1]) : "/";
  const std::size_t blank = text.find(kBlankLine);
  if (blank != std::string_view::npos) {
    r.body = std::string(text.substr(blank + kBlankLine.size()));
    // Only the header's presence counts; an empty Origin value still sets this.
    r.has_origin = header_value(text.substr(0, blank), "origin").has_value();
  }
  return r;
}

bool webhook_authorised(const WebhookRequest& request, std::string_view auth) {
  std::string_view text = request.text;
  for (;;) {
    const std::size_t end = text.find(kCrlf);
    const std::string_view line = text.substr(0, end);
    // "authorization:" is 14 characters long, hence the prefix; substr copes with shorter lines.
    if (core::to_lower_ascii(line.substr(0, 14)) == "authorization:" && line.find(auth) != std::string_view::npos) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + kCrlf.size());
  }
}

WebhookRoute route_webhook_request(const WebhookRequest& request, const TransportSettings& settings) {
  // The tests run in order and the first match decides. OPTIONS comes before the credential check
  // because a browser's preflight carries no Authorization header.
  if (request.method == "OPTIONS") return {WebhookRoute::Kind::answer, webhook_no_content(), {}, {}};
  if (request.path == "/api/status" || request.path == "/status") return {WebhookRoute::Kind::status, {}, {}, {}};
  if (request.method != "POST") {
    return {WebhookRoute::Kind::answer, webhook_answer(405, error_body("仅支持 POST 请求")), {}, {}};
  }
  const std::string unauthorised = webhook_answer(401, error_body("未授权"));
  if (settings.auth) {
    if (!webhook_authorised(request, *settings.auth)) return {WebhookRoute::Kind::answer, unauthorised, {}, {}};
  } else if (request.has_origin) {
    // Without a credential any page the user opens could drive the agent.
    return {WebhookRoute::Kind::answer, unauthorised, {}, {}};
  }
  auto value = core::parse_json_value(request.body);
  if (!value) return {WebhookRoute::Kind::answer, webhook_answer(400, error_body("无效的 JSON 格式")), {}, {}};
  // A missing field and an empty one end in the same 400.
  std::string message = extract_json_field(*value, settings.message_field).value_or("");
  if (message.empty()) return {WebhookRoute::Kind::answer, webhook_answer(400, error_body("消息内容为空")), {}, {}};
  std::string user = extract_json_field(*value, settings.user_id_field).value_or("webhook_user");
  return {WebhookRoute::Kind::message, {}, std::move(message), std::move(user)};
}

std::string webhook_answer(int status, std::string_view body) {
  // Any status without a line of its own below goes out as 200, so a new code needs its own test
  // here.
  std::string_view line = "HTTP/1.1 200 OK\r\n";
  if (status == 400) line = "HTTP/1.1 400 Bad Request\r\n";
  if (status == 401) line = "HTTP/1.1 401 Unauthorized\r\n";
  if (status == 405) line = "HTTP/1.1 405 Method Not Allowed\r\n";
  std::string out;
  // The fixed header text added below takes 52 bytes, so 64 leaves room for a length of 12 digits.
  out.reserve(line.size() + kCors.size() + 64 + body.size());
  out += line;
  out += kCors;
  out += "Content-Type: application/json\r\nContent-Length: ";
  // Content-Length counts bytes, not characters: one Chinese character in UTF-8 usually adds
  // three.
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string webhook_no_content() {
  return "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Content-Length: 0\r\n\r\n";
}

std::string webhook_reply_body(std::string_view reply_field, const std::string& reply) {
  // Built as a sorted map: a reply field named "status" gives way to it.
  core::Json body = core::Json::object();
  // A reply field "reply" holding "hi" gives {"reply":"hi","status":"ok"}.
  body[std::string(reply_field)] = reply;
  body["status"] = "ok";
  return core::dump_compact(body);
}

std::chrono::milliseconds AcceptPause::failed() {
  ++failures_;
  // The floor of 1 ms matters because doubling zero would stay at zero.
  std::chrono::milliseconds pause = std::max(first_, std::chrono::milliseconds(1));
  // With a first pause of 100 ms and a most of 1000, successive failures give 100, 200, 400, 800
  // and 1000. Stopping once the cap is reached keeps the doubling from overflowing however many
  // failures pile up.
  for (uint64_t i = 1; i < failures_ && pause < most_; ++i) pause *= 2;
  return std::min(pause, most_);
}

}  // namespace custom_channel
