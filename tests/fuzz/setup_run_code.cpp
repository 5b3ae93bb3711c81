// The one-click setups' readings of run-code replies: the DingTalk parse,
// the Feishu error reading and slice fallback take any text and quote at
// most 200 bytes or characters of it; the secret masker leaves no
// occurrence behind.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/redact.h"
#include "core/text.h"
#include "dingtalk/setup_bridge.h"
#include "feishu/setup_bridge.h"
#include "mcp/browser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto value = dingtalk::parse_run_code_reply(text); !value) {
    const std::string& e = value.error();
    const auto open = e.rfind(" (原始: ");
    if (!e.starts_with("JSON 解析失败: ") || open == std::string::npos) std::abort();
    if (e.size() - open - std::string_view(" (原始: ").size() - 1 > 200) std::abort();
  }
  // The Feishu flow's reading of a whole reply: the server's error, cut to
  // 200 characters of its trimmed message, or the script's value.
  if (auto read = feishu::read_run_code_reply(text); !read) {
    const std::string prefix = "浏览器操作失败: ";
    if (!read.error().starts_with(prefix) || text.find("### Error") == std::string::npos) std::abort();
    if (core::utf8_length(std::string_view(read.error()).substr(prefix.size())) > 200) std::abort();
  } else if (text.find("### Error") != std::string::npos) {
    std::abort();
  }
  const std::string extracted = mcp::browser::extract_mcp_run_code_result(text);
  if (auto value = feishu::parse_run_code_text(extracted); !value) {
    const std::string prefix = "无法解析浏览器返回结果: ";
    if (!value.error().starts_with(prefix)) std::abort();
    if (core::utf8_length(std::string_view(value.error()).substr(prefix.size())) > 200) std::abort();
  }
  // A secret taken from the input itself.
  const std::string secret = text.substr(0, std::min<std::size_t>(text.size(), 12));
  if (!secret.empty() && secret.find('*') == std::string::npos &&
      core::mask_secret(text, secret).find(secret) != std::string::npos) {
    std::abort();
  }
  return 0;
}
