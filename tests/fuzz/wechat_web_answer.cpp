// The WeChat web page's answers to the QR and log-in scripts: any text, as
// the page's string value, and any JSON value it parses to. A QR code reads
// exactly from a non-empty text; a log-in answer reads exactly from a text
// that is JSON, says logged in only when the text did, and reads the same
// once written back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "wechat/wechat.h"

namespace {

void check_qr(const core::Json& value) {
  auto qr = wechat::read_qr_answer(value);
  const bool text = value.is_string() && !value.get_ref<const std::string&>().empty();
  if (qr.has_value() != text) std::abort();
  if (qr && *qr != value.get_ref<const std::string&>()) std::abort();
}

void check_login(const core::Json& value) {
  auto answer = wechat::read_login_answer(value);
  if (!value.is_string()) {
    if (answer) std::abort();
    return;
  }
  auto parsed = core::parse_json_value(value.get_ref<const std::string&>());
  if (answer.has_value() != parsed.has_value()) std::abort();
  if (!answer) return;
  bool said = false;
  if (parsed->is_object()) {
    auto it = parsed->find("logged_in");
    said = it != parsed->end() && it->is_boolean() && it->get<bool>();
  }
  if (answer->logged_in != said) std::abort();
  core::Json again = {{"logged_in", answer->logged_in}, {"nickname", answer->nickname}};
  auto reread = wechat::read_login_answer(core::Json(core::dump_compact(again)));
  if (!reread || reread->logged_in != answer->logged_in || reread->nickname != answer->nickname) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const core::Json as_text(text);
  check_qr(as_text);
  check_login(as_text);
  if (auto value = core::parse_json_value(text)) {
    check_qr(*value);
    check_login(*value);
  }
  return 0;
}
