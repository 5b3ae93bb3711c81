// The answers of the DingTalk open platform and of a session webhook: each
// reading answers its own success or one of its own error texts, and a
// token's cache expiry never lies before the time it was got.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "dingtalk/dingtalk_client.h"

namespace {

template <class T>
void expect_error_prefix(const Result<T>& r, std::initializer_list<std::string_view> prefixes) {
  if (r) return;
  for (auto p : prefixes) {
    if (r.error().starts_with(p)) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto token = dingtalk::read_token_answer(body);
  expect_error_prefix(token, {"解析 access_token 响应失败: ", "获取 access_token 失败: "});
  if (token) {
    const auto now = core::Clock::SteadyTime(std::chrono::hours(1));
    const auto expiry = dingtalk::token_expiry(now, token->expire_in);
    if (expiry < now) std::abort();
    if (token->expire_in <= 300 && expiry != now) std::abort();
  }

  auto sent = dingtalk::read_send_answer(body);
  expect_error_prefix(sent, {"解析响应失败: ", "发送失败: "});
  if (sent && *sent != "消息已发送") std::abort();

  auto replied = dingtalk::read_webhook_answer(body);
  expect_error_prefix(replied, {"解析响应失败: ", "回复失败: "});
  if (replied && *replied != "已回复") std::abort();

  auto download = dingtalk::read_download_answer(body);
  expect_error_prefix(download, {"解析下载响应失败: "});
  if (download && core::utf8_sanitize(download->compact) != download->compact) std::abort();

  // The same body as a file's content type.
  const std::string type = dingtalk::image_content_type(body);
  const std::string ext = dingtalk::image_extension(type);
  if (ext != "png" && ext != "jpg") std::abort();
  if (type != body && type != "image/jpeg") std::abort();
  return 0;
}
