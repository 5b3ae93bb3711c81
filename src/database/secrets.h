#pragma once
// Secrets at rest: the values of secret-bearing columns are sealed with
// AES-256-GCM before they are written and opened again when they are read,
// so that the database file never holds an API key, token or password in
// the clear while every reader still gets the plain value.
//
// Stored form: "enc:v1:" followed by the standard Base64 of a 12-byte random
// nonce, the ciphertext and the 16-byte tag. The empty text is stored as the
// empty text (checks for "no key set" keep working on the raw column), and a
// stored value without the prefix is a value written in the clear by an older
// version: it opens as itself.
//
// The key is 32 random bytes in a file of mode 0600 beside the database
// (secret.key in ~/.sorvanebot). It is created on the first seal and never
// replaced: losing it loses the sealed values, so a damaged key file is an
// error, not a reason to make a new one.
//
// A SecretBox is thread-safe; it loads its key once, on first use.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace database::secrets {

inline constexpr std::string_view kPrefix = "enc:v1:";
inline constexpr std::string_view kKeyFileName = "secret.key";

// True when a stored value is in the sealed form.
bool is_sealed(std::string_view stored);

// True for app_config keys whose values are secrets: the key contains "key",
// "secret", "password" or "token" (ASCII case ignored).
bool is_secret_config_key(std::string_view key);

class SecretBox {
 public:
  explicit SecretBox(std::filesystem::path key_file);
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The sealed form of plain; "" stays "". Creates the key file if needed.
  Result<std::string> seal(std::string_view plain);
  // The plain value of a stored one; unsealed values come back unchanged.
  // A sealed value whose key is missing or that fails its check is an error.
  Result<std::string> open(std::string_view stored);

  // The same for nullable columns: NULL stays NULL.
  Result<std::optional<std::string>> seal_opt(const std::optional<std::string>& plain);
  Result<std::optional<std::string>> open_opt(const std::optional<std::string>& stored);

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  using Key = std::array<unsigned char, 32>;
  // Loads the key; creates it when create is true and the file is missing.
  Result<const Key*> key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace database::secrets
