#pragma once
// The loopback SMTP peer (tests/support/smtp_peer.py on Debian's
// /usr/bin/python3 with python3-aiosmtpd) as a child of the test: TLS from
// the start on one port, STARTTLS required on the other, both with a
// certificate of the shared test CA for 127.0.0.1, AUTH checked against one
// account, every message stored and readable back.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"

namespace testing_support {

class SmtpPeer {
 public:
  // Throws when the peer does not come up within `limit`.
  SmtpPeer(std::string user, std::string password, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  uint16_t implicit_port() const { return implicit_port_; }
  uint16_t starttls_port() const { return starttls_port_; }
  std::string implicit_url() const { return "smtps://127.0.0.1:" + std::to_string(implicit_port_); }
  std::string starttls_url() const { return "smtp://127.0.0.1:" + std::to_string(starttls_port_); }
  // The test CA, for the client's CA-file option.
  std::string ca_file() const;
  const std::filesystem::path& messages_dir() const { return messages_; }

  // Every stored message, oldest first: mail_from, rcpt_tos, subject (decoded),
  // from, to, header_names, content_type, charset, transfer_encoding, body
  // (decoded), raw, tls.
  std::vector<nlohmann::json> messages() const;

 private:
  std::filesystem::path dir_, messages_;
  std::unique_ptr<core::process::Child> child_;
  uint16_t implicit_port_ = 0, starttls_port_ = 0;
};

}  // namespace testing_support
