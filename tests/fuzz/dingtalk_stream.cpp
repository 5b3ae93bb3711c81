// DingTalk stream texts: a frame reads only texts for its kind, topic and
// id, its answer is JSON that carries the id back, and a registration
// answer shows its ticket only as the mask.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "dingtalk/stream_frame.h"

using dingtalk::FrameAction;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Reading may fail only for text that is not JSON; the else branch aborts when the parser
  // accepts what the frame reader refused.
  if (auto frame = dingtalk::read_stream_frame(text)) {
    std::string answer;
    switch (frame->action()) {
      case FrameAction::ping_reply: answer = dingtalk::ping_reply(*frame); break;
      case FrameAction::event_ack: answer = dingtalk::event_ack(frame->message_id); break;
      case FrameAction::callback_ack:
      case FrameAction::bot_message: answer = dingtalk::callback_ack(frame->message_id); break;
      // These two send nothing back, so the answer stays empty and the checks on it are skipped.
      case FrameAction::ignore:
      case FrameAction::unknown: break;
    }
    if (!answer.empty()) {
      auto back = core::parse_json_value(answer);
      if (!back || (*back)["code"] != 200 || (*back)["message"] != "OK") std::abort();
      // The ping reply is built from the whole frame rather than from the id alone, and its id is
      // not compared here.
      if (frame->action() != FrameAction::ping_reply && (*back)["headers"]["messageId"] != frame->message_id) {
        std::abort();
      }
    }
    if (frame->action() == FrameAction::bot_message && frame->type != "CALLBACK") std::abort();
  } else if (core::parse_json_value(text)) {
    std::abort();
  }

  if (auto answer = dingtalk::read_registration_answer(text)) {
    auto masked = core::parse_json_value(answer->masked);
    if (!masked) std::abort();
    if (masked->is_object() && masked->contains("ticket") && (*masked)["ticket"] != std::string(dingtalk::kTicketMask)) std::abort();
    // A ticket that was read must still show as a member of the masked text, so dropping it
    // instead of masking it aborts. A masked value that is not an object contains no member and
    // aborts too.
    if (answer->ticket && !masked->contains("ticket")) std::abort();
    // Missing fields become empty strings, and even then the URL must hold a question mark.
    const std::string url = dingtalk::stream_url(answer->endpoint.value_or(""), answer->ticket.value_or(""));
    const std::string logged = dingtalk::logged_stream_url(answer->endpoint.value_or(""));
    if (logged.size() > dingtalk::kLoggedUrlBytes) std::abort();
    if (url.find('?') == std::string::npos) std::abort();
  }
  return 0;
}
