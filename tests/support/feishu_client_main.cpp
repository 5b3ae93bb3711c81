// Runs our Feishu open-API client once through each of its calls, for the
// SDK check under tests/peers/, which compares the requests it sends with
// the official SDK's.
//
//   SORVANEBOT_ENDPOINT_FEISHU_API=http://127.0.0.1:n feishu_client INPUT
//
// INPUT is a JSON object {"app_id", "app_secret", "message_id", "msg_type",
// "content", "image_key"}. Prints one JSON object with the outcome of
// "token", "reply", "bot_info" and "image", each {"ok": value} or
// {"error": text}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "feishu/feishu_client.h"

namespace {

template <class T>
nlohmann::json outcome(const Result<T>& r) {
  if (r) return {{"ok", *r}};
  return {{"error", r.error()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: feishu_client INPUT\n";
    return 2;
  }
  const auto input = nlohmann::json::parse(argv[1], nullptr, false);
  if (!input.is_object()) {
    std::cerr << "feishu_client: INPUT is not a JSON object\n";
    return 2;
  }
  auto text = [&](const char* key) { return input.value(key, std::string()); };
  feishu::FeishuClient client(feishu::FeishuConfig{text("app_id"), text("app_secret"), std::nullopt, std::nullopt});
  nlohmann::json out;
  out["token"] = outcome(client.get_tenant_access_token());
  out["reply"] = outcome(client.reply_message(text("message_id"), text("msg_type"), text("content")));
  out["bot_info"] = outcome(client.get_bot_info());
  out["image"] = outcome(client.download_image(text("message_id"), text("image_key")));
  std::cout << out.dump() << std::endl;
  return 0;
}
