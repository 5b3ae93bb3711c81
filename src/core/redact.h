#pragma once
// Redaction of secrets in what goes to log lines, files and standard error.
// The value itself is never changed; only what is logged.
#include <string>
#include <string_view>
#include <utility>

namespace core {

// The line with the whole value after every sshpass "-p" (also "-pVALUE")
// replaced by "...".
std::string redact_sshpass_password(std::string_view line);

// The text with every occurrence of `secret` replaced by "******", the
// one form in which the setups write an app secret anywhere. An empty
// secret masks nothing.
std::string mask_secret(std::string_view text, std::string_view secret);

// mask_secret bound to one secret, for a run that writes many lines.
class SecretMask {
 public:
  explicit SecretMask(std::string secret) : secret_(std::move(secret)) {}
  std::string operator()(std::string_view text) const { return mask_secret(text, secret_); }

 private:
  std::string secret_;
};

}  // namespace core
