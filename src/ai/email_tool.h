#pragma once
// The agent's e-mail tool: one plain-text message from the account of the
// enabled "邮箱管理" skill (EMAIL_ADDRESS and EMAIL_PASSWORD of its "env"),
// through the SMTP server of the provider that the sender's domain names.
// Answers one text for the model and never fails; writes its "email" log
// row straight into the logs table.
//
// Both mailboxes are parsed before anything is sent (one address, an
// optional display name, no line break), and the subject always travels
// RFC 2047-encoded, so no argument can add a header. The body goes as
// text/plain; charset=utf-8 in base64.
//
// Neither the password nor the skill's configuration text is ever written
// to standard error or the log table. Blocks the dispatcher's thread for
// the whole exchange (at most the limits of the options).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/smtp.h"
#include "database/handle.h"

namespace core {
struct Endpoint;
}

namespace ai {

using database::DbHandle;

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const Mailbox&) const = default;
};

// "a@b.c", "Name <a@b.c>" or "\"Quoted, Name\" <a@b.c>"; the error says
// what is wrong.
Result<Mailbox> parse_mailbox(std::string_view text);

// The whole message with CRLF line ends; `date` and `message_id` as they
// go into their headers.
std::string build_message(const Mailbox& from, const Mailbox& to, const std::string& subject, const std::string& body,
                          const std::string& date, const std::string& message_id);

// "Subject" text as encoded words, folded between them.
std::string encode_header_text(std::string_view text);

// The provider's server entry for a sender address (case-sensitive domain
// match), or none.
const core::Endpoint* mail_server_for(std::string_view sender);

std::string execute_send_email(const DbHandle& db, const std::string& to, const std::string& subject,
                               const std::string& body, const core::smtp::Options& options = {});

}  // namespace ai
