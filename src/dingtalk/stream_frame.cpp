/*
 * Turns the stream's JSON texts into values and builds the texts that go back. A registration
 * answer yields the endpoint and ticket from which stream_url makes the socket address. A received
 * frame goes through read_stream_frame, and action() then sorts it by type and topic, which tells
 * the caller which of the three answers fits, if one is due. Nothing is kept between calls.
 */
#include "dingtalk/stream_frame.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/text.h"

namespace dingtalk {

namespace {

using core::Json;

// Written out rather than built as a JSON value: every frame is answered
// with one. The same text, keys in order, as dumping that value would give.
std::string acknowledgement(std::string_view message_id, std::string_view data) {
  std::string out = R"({"code":200,"data":)";
  // data is itself JSON text but goes in as a JSON string, so it is escaped once more:
  // {"status":"SUCCESS"} is sent as "{\"status\":\"SUCCESS\"}".
  out += core::dump_compact(Json(std::string(data)));
  out += R"(,"headers":{"contentType":"application/json","messageId":)";
  out += core::dump_compact(Json(std::string(message_id)));
  out += R"(},"message":"OK"})";
  return out;
}

}  // namespace

std::string registration_body(const DingTalkConfig& config, std::string_view local_ip, std::string_view ua) {
  auto subscription = [](const char* type, std::string_view topic) {
    Json s = Json::object();
    s["topic"] = std::string(topic);
    s["type"] = type;
    return s;
  };
  Json body = Json::object();
  body["clientId"] = config.client_id;
  body["clientSecret"] = config.client_secret;
  body["localIp"] = std::string(local_ip);
  body["subscriptions"] = Json::array({subscription("EVENT", "*"), subscription("CALLBACK", kBotMessageTopic)});
  body["ua"] = std::string(ua);
  return core::dump_compact(body);
}

Result<RegistrationAnswer> read_registration_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析注册响应失败: " + parsed.error());
  RegistrationAnswer answer;
  Json& j = *parsed;
  answer.endpoint = core::text_member(j, "endpoint");
  if (j.is_object()) {
    if (const auto t = j.find("ticket"); t != j.end()) {
      // The text is copied out before the mask overwrites it in j, because masked is dumped from j
      // afterwards. A ticket of another type is masked too, but leaves answer.ticket empty.
      if (t->is_string()) answer.ticket = t->get<std::string>();
      *t = std::string(kTicketMask);
    }
  }
  // Quoted in the log line and the errors: a huge answer stays a short text.
  answer.masked = core::quote_outside(core::dump_compact(j));
  return answer;
}

std::string stream_url(std::string_view endpoint, std::string_view ticket) {
  return std::string(endpoint) + "?ticket=" + core::percent_encode(ticket);
}

std::string logged_stream_url(std::string_view endpoint) {
  // 14 bytes follow the endpoint, so under the 100-byte cut an endpoint of up to 86 bytes keeps
  // its mask whole.
  const std::string masked = std::string(endpoint) + "?ticket=" + std::string(kTicketMask);
  return std::string(core::utf8_truncate_bytes(masked, kLoggedUrlBytes));
}

FrameAction StreamFrame::action() const {
  if (type == "SYSTEM") return topic == "ping" ? FrameAction::ping_reply : FrameAction::ignore;
  if (type == "EVENT") return FrameAction::event_ack;
  if (type == "CALLBACK") return topic == kBotMessageTopic ? FrameAction::bot_message : FrameAction::callback_ack;
  return FrameAction::unknown;
}

Result<StreamFrame> read_stream_frame(std::string_view text) {
  auto parsed = core::parse_json_value(text);
  if (!parsed) return fail(parsed.error());
  Json& j = *parsed;
  StreamFrame frame;
  frame.type = core::text_member(j, "type").value_or("");
  // Moved out of the parsed frame, not copied: every frame passes here.
  if (j.is_object()) {
    if (auto h = j.find("headers"); h != j.end()) frame.headers = std::move(*h);
    if (auto d = j.find("data"); d != j.end()) {
      frame.data = std::move(*d);
      if (frame.data.is_string()) frame.data_text = frame.data.get_ref<const std::string&>();
    }
  }
  // Read from frame.headers, since the "headers" member of j has been moved from by now.
  frame.topic = core::text_member(frame.headers, "topic").value_or("");
  frame.message_id = core::text_member(frame.headers, "messageId").value_or("");
  return frame;
}

std::string ping_reply(const StreamFrame& frame) {
  Json reply = Json::object();
  reply["code"] = 200;
  // Echoed with the type it arrived with, not turned into a string as acknowledgement does; a
  // frame without data gets null.
  reply["data"] = frame.data;
  reply["headers"] = frame.headers;
  reply["message"] = "OK";
  return core::dump_compact(reply);
}

std::string event_ack(std::string_view message_id) {
  Json data = Json::object();
  data["status"] = "SUCCESS";
  return acknowledgement(message_id, core::dump_compact(data));
}

std::string callback_ack(std::string_view message_id) { return acknowledgement(message_id, "{}"); }

}  // namespace dingtalk
