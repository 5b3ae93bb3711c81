#pragma once
// Sending one message over SMTP submission, on a libcurl handle of its own
// that speaks smtp and smtps only, never through a proxy.
//
// The URL says the security: "smtps://host:465" is TLS from the start;
// "smtp://host:587" must switch to TLS with STARTTLS or the send fails, so
// neither the password nor the message ever goes in clear. Certificates and
// host names are always checked (against the system's store, or only
// against the options' CA file).
//
// The error text is the library's description of what failed followed by
// the server's last reply, e.g. "Login denied (535 5.7.8 bad credentials)".
// Neither the password nor the message is ever written anywhere by this
// module.
//
// send() blocks the calling thread until the exchange ends or a limit
// passes; call it on the blocking pool. Any thread may call it, also several
// at once.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace core::smtp {

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  // For the whole exchange, connection included.
  std::chrono::milliseconds timeout{60000};
  std::optional<std::string> ca_file;
};

struct Envelope {
  std::string url;  // smtps://host:port or smtp://host:port
  std::string user;
  std::string password;
  std::string mail_from;          // bare address
  std::vector<std::string> rcpt;  // bare addresses
};

// `message` is the whole RFC 5322 text with CRLF line ends.
Status send(const Envelope& envelope, const std::string& message, const Options& options = {});

}  // namespace core::smtp
