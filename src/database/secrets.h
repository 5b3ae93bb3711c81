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
// error, not a reason to make a new one. A missing key file is only created
// while no sealed value is stored, and a key file that opens none of the
// stored sealed values is not used to seal: either would leave the values
// sealed before unreadable once the right file is back.
//
// A SecretBox is thread-safe; it loads its key once, on first use.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace database::secrets {

inline constexpr std::string_view kPrefix = "enc:v1:";
inline constexpr std::string_view kKeyFileName = "secret.key";

// True when a stored value is in the sealed form.
bool is_sealed(std::string_view stored);

// True for app_config keys whose values are secrets, by the same rule as
// secret env names (core::is_secret_env_name): the key contains "key",
// "secret", "pass", "token", "auth" or "credential" (ASCII case ignored);
// and "custom_channel_config", whose text holds the channel's auth header.
bool is_secret_config_key(std::string_view key);

// Some of the sealed values stored now (none when nothing sealed is stored).
// Called by seal() before it first uses a key, with the caller's locks held.
using StoredSealedFn = std::function<Result<std::vector<std::string>>()>;

class SecretBox {
 public:
  // Without stored_sealed the box assumes nothing sealed is stored elsewhere.
  explicit SecretBox(std::filesystem::path key_file, StoredSealedFn stored_sealed = {});
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The sealed form of plain; "" stays "". Creates the key file if needed
  // and allowed (see above).
  Result<std::string> seal(std::string_view plain);
  // Succeeds when seal() of a non-empty value would: lets a caller that
  // writes several values refuse before it writes the first.
  Status ready_to_seal();
  // The plain value of a stored one; unsealed values come back unchanged.
  // A sealed value whose key is missing or that fails its check is an error.
  Result<std::string> open(std::string_view stored);

  // The same for nullable columns: NULL stays NULL.
  Result<std::optional<std::string>> seal_opt(const std::optional<std::string>& plain);
  Result<std::optional<std::string>> open_opt(const std::optional<std::string>& stored);

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  using Key = std::array<unsigned char, 32>;
  // Loads the key; for sealing, creates it when allowed and checks it
  // against the stored sealed values once.
  Result<const Key*> key(bool for_sealing);
  Result<std::string> open_with(const Key& key, std::string_view stored) const;

  std::filesystem::path key_file_;
  StoredSealedFn stored_sealed_;
  std::mutex mutex_;
  std::optional<Key> key_;
  bool checked_ = false;  // the loaded key opens the stored values (or none exist)
};

}  // namespace database::secrets
