#pragma once
// Redaction of secrets in what goes to log lines, files and standard error.
// The value itself is never changed; only what is logged.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The line with the whole value after every sshpass "-p" (also "-pVALUE")
// replaced by "...".
std::string redact_sshpass_password(std::string_view line);

// The text with every occurrence of `secret` replaced by "******", the
// one form in which the setups write an app secret anywhere. An empty
// secret masks nothing.
std::string mask_secret(std::string_view text, std::string_view secret);

// The text with each of the values masked as mask_secret does, both as it
// is and as it shows inside a JSON string (a quote, a backslash or a
// control character escaped): the setups log script answers as JSON.
// Empty values mask nothing.
std::string mask_values(std::string_view text, std::span<const std::string> values);

// mask_values over the values a run has learnt so far, for a run that
// writes many lines and learns its secrets part way through.
class SecretMask {
 public:
  SecretMask() = default;
  explicit SecretMask(std::string secret) { hide(std::move(secret)); }
  void hide(std::string value) {
    if (!value.empty()) values_.push_back(std::move(value));
  }
  std::string operator()(std::string_view text) const { return mask_values(text, values_); }

 private:
  std::vector<std::string> values_;
};

}  // namespace core
