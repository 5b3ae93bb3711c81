// One operation of the program's DingTalk client, for the SDK check under
// tests/peers/, which compares the requests it makes with the official
// SDK's. The open platform is SORVANEBOT_ENDPOINT_DINGTALK_API; a download
// is stored under $HOME.
//
//   dingtalk_probe --client-id ID --client-secret SECRET --log-dir DIR
//                  token | send USER KIND CONTENT | download CODE | reply URL CONTENT
//                  | answer FRAME
//
// Prints one JSON line: {"ok": true, "value": text} or {"ok": false,
// "error": text}. "answer" gives what the stream connection sends back for
// a frame ("" for nothing).
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "dingtalk/dingtalk_client.h"
#include "dingtalk/stream_frame.h"

int main(int argc, char** argv) {
  dingtalk::DingTalkConfig config;
  std::string log_dir;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--client-id" || arg == "--client-secret" || arg == "--log-dir") && i + 1 < argc) {
      (arg == "--client-id" ? config.client_id : arg == "--client-secret" ? config.client_secret : log_dir) = argv[++i];
    } else {
      rest.push_back(arg);
    }
  }
  auto usage = [] {
    std::cerr << "usage: dingtalk_probe --client-id ID --client-secret SECRET --log-dir DIR "
                 "token | send USER KIND CONTENT | download CODE | reply URL CONTENT | answer FRAME\n";
    return 2;
  };
  if (rest.empty() || log_dir.empty()) return usage();
  core::set_debug_log_dir(log_dir);

  const dingtalk::DingTalkClient client(config);
  Result<std::string> result = fail("no operation");
  const std::string& op = rest[0];
  if (op == "token" && rest.size() == 1) {
    result = client.get_access_token();
  } else if (op == "send" && rest.size() == 4) {
    result = client.send_message(rest[1], rest[2], rest[3]);
  } else if (op == "download" && rest.size() == 2) {
    result = dingtalk::download_dingtalk_image(client, rest[1]);
  } else if (op == "reply" && rest.size() == 3) {
    result = client.reply_group_message(rest[1], rest[2]);
  } else if (op == "answer" && rest.size() == 2) {
    auto frame = dingtalk::read_stream_frame(rest[1]);
    if (!frame) {
      result = fail(frame.error());
    } else {
      switch (frame->action()) {
        case dingtalk::FrameAction::ping_reply: result = dingtalk::ping_reply(*frame); break;
        case dingtalk::FrameAction::event_ack: result = dingtalk::event_ack(frame->message_id); break;
        case dingtalk::FrameAction::callback_ack:
        case dingtalk::FrameAction::bot_message: result = dingtalk::callback_ack(frame->message_id); break;
        case dingtalk::FrameAction::ignore:
        case dingtalk::FrameAction::unknown: result = std::string(); break;
      }
    }
  } else {
    return usage();
  }
  nlohmann::ordered_json line = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                       : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
  std::cout << line.dump() << std::endl;
  return 0;
}
