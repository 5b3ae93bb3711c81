// Answers of the browser server's run-code tool: the result reader and the
// credential capture take any text, and the restore scripts built from any
// address and cookie text keep them inside their literals.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/account_restore.h"
#include "commands/account_browser.h"
#include "mcp/browser.h"
#include "support/quiet_stderr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)mcp::browser::run_code_result(text);
  if (auto error = mcp::browser::error_answer(text); error && text.find("### Error") == std::string::npos) std::abort();
  // The capture writes its diagnostic lines; keep the replay quiet.
  static const bool quiet = (testing_support::quiet_stderr_keeping_reports(), true);
  (void)quiet;
  (void)commands::account::read_captured_credentials(text, "2026-01-01T00:00:00Z");
  const std::string legacy = ai::account_restore::legacy_script(text);
  const std::string full = ai::account_restore::full_script(text, nlohmann::json::array({{{"name", text}}}));
  (void)legacy;
  // Outside text never closes its literal: the address reads back whole.
  const std::string head = "const targetUrl = ";
  const auto from = full.find(head) + head.size();
  const auto to = full.find(";\n  const context = ");
  auto url = nlohmann::json::parse(full.substr(from, to - from), nullptr, false);
  if (!url.is_string()) std::abort();
  bool valid_utf8 = true;
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    valid_utf8 = false;
  }
  if (valid_utf8 && url.get<std::string>() != text) std::abort();
  // The single-quoted statement has no unescaped quote before its end.
  const std::string statement = commands::account::cookie_statement(text, text, text, text);
  std::size_t i = std::string_view("document.cookie = '").size();
  for (; i < statement.size(); ++i) {
    if (statement[i] == '\\') {
      ++i;
    } else if (statement[i] == '\'' || statement[i] == '\n' || statement[i] == '\r') {
      break;
    }
  }
  if (i != statement.size() - 2) std::abort();
  return 0;
}
