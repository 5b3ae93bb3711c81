// Connection addresses: the service id read from the query and the
// address written to the log. The logged form never holds the value of a
// "ticket" or "access_key" pair.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http.h"
#include "feishu/feishu_ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)feishu::service_id_of(input);
  const std::string masked = feishu::masked_ws_url(input);
  const std::size_t q = masked.find('?');
  if (q == std::string::npos) {
    if (masked != input) std::abort();
    return 0;
  }
  std::string_view rest = std::string_view(masked).substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    for (std::string_view key : {"ticket=", "access_key="}) {
      if (pair.starts_with(key) && pair.substr(key.size()) != "******") std::abort();
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return 0;
}
