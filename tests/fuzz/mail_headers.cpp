// Recipients and subjects as the model writes them: a mailbox that parses
// never holds a line break, and the message built from it and any subject
// has exactly its eight header lines, so no text can add a header; window
// bounds lines read without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/email_tool.h"
#include "local_automation/local_automation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)local_automation::parse_bounds(text);
  const auto nl = text.find('\n');
  const std::string_view to = text.substr(0, nl);
  const std::string subject(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  auto mailbox = ai::parse_mailbox(to);
  ai::Mailbox from{std::nullopt, "a@b.c"};
  if (mailbox) {
    if (mailbox->address.find_first_of("\r\n") != std::string::npos) std::abort();
    if (mailbox->name && mailbox->name->find_first_of("\r\n") != std::string::npos) std::abort();
  }
  const std::string message =
      ai::build_message(from, mailbox ? *mailbox : from, subject, "body", "Thu, 01 Jan 2026 00:00:00 +0000", "<i@b.c>");
  const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  int headers = 0;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) std::abort();
    if (head[at] != ' ') ++headers;
    at = end + 2;
  }
  if (headers != 8) std::abort();
  for (unsigned char c : message) {
    if (c >= 0x80) std::abort();
  }
  return 0;
}
