// Endpoint answers of Feishu's long connection, as the connection reads
// them. Every outcome is an address or one of the request's error texts,
// and an address gives a ping interval above zero.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "feishu/feishu_ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = feishu::read_endpoint_answer(200, input);
  if (answer) {
    if (feishu::ping_interval_of(*answer).count() <= 0) std::abort();
    (void)feishu::service_id_of(answer->URL);
    if (core::utf8_sanitize(answer->URL) != answer->URL) std::abort();
    return 0;
  }
  const std::string& e = answer.error();
  if (!e.starts_with("解析响应失败: ") && !e.starts_with("API 错误 (code=") && e != "响应中没有 data 字段") std::abort();
  if (core::utf8_sanitize(e) != e) std::abort();
  return 0;
}
