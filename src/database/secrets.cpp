/*
 * Encrypts single values for storage and decrypts them again, using one key that a SecretBox loads
 * from a file on first use and then keeps in memory. Both seal() and open() get the key through
 * key(), which does the stricter work for sealing: it may create the file and tests the key
 * against values already stored. open() never creates a key. The prefix that marks a sealed value
 * is also authenticated by the cipher, and the nonce and tag travel inside the value, so the key
 * file is all that is needed to read one back.
 */
#include "database/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "core/secret_env.h"
#include "core/text.h"

namespace database::secrets {

namespace {

// 12 bytes is the nonce length OpenSSL uses for GCM by default, so no call sets it. Both sizes are
// part of the stored layout: changing either would make existing values unreadable.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  // Every 3 bytes started take 4 characters: 29 bytes give 4 * (31 / 3) = 40. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  size_t pad = 0;
  // For "QUI=" the decoder reports 3 bytes; one is dropped and the 2 real ones remain. Without
  // this the tag would be looked for in the wrong place.
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Writes a new random key so that two processes starting at once agree on
// one: the file appears only complete (link of a finished temporary file)
// and an existing one is never replaced.
Status create_key_file(const std::filesystem::path& path) {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("Failed to create secret key: no random bytes");
  }
  unsigned char salt[6];
  if (RAND_bytes(salt, sizeof salt) != 1) return fail("Failed to create secret key: no random bytes");
  std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
  for (unsigned char c : salt) {
    suffix += "0123456789abcdef"[c >> 4];
    suffix += "0123456789abcdef"[c & 15];
  }
  auto tmp = path;
  tmp += suffix;
  // O_EXCL refuses a name that already exists, so the key is never written into another process's
  // temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to create secret key: " + core::errno_text(errno));
  // The umask can take bits away from the mode given to open(), so fchmod sets it exactly. fsync
  // comes before the link, so that the final name never points to data that has not been flushed.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("Failed to create secret key: " + core::errno_text(e));
  }
  // link() fails with EEXIST when the key file is already there, which makes creation a race with
  // one winner. The loser counts as successful, because the caller then reads whichever file won.
  int rc = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) return fail("Failed to create secret key: " + core::errno_text(e));
  return {};
}

}  // namespace

bool is_sealed(std::string_view stored) { return stored.starts_with(kPrefix); }

bool is_secret_config_key(std::string_view key) {
  // The custom channel's settings carry the credential of its endpoint.
  return key == "custom_channel_config" || core::is_secret_env_name(key);
}

SecretBox::SecretBox(std::filesystem::path key_file, StoredSealedFn stored_sealed)
    : key_file_(std::move(key_file)), stored_sealed_(std::move(stored_sealed)) {}

// Holds mutex_ throughout, including while stored_sealed_ runs. That callback must therefore not
// call back into this box in a way that needs the key, since the mutex is not recursive.
Result<const SecretBox::Key*> SecretBox::key(bool for_sealing) {
  std::lock_guard lock(mutex_);
  auto stored = [&]() -> Result<std::vector<std::string>> {
    if (!stored_sealed_) return std::vector<std::string>();
    return stored_sealed_();
  };
  if (!key_) {
    auto bytes = core::read_file(key_file_);
    if (!bytes) {
      struct stat st;
      // Only ENOENT counts as missing. A file that exists but cannot be read, for example for lack
      // of permission, must not lead to a new key.
      bool missing = ::stat(key_file_.c_str(), &st) != 0 && errno == ENOENT;
      if (!missing) return fail("Failed to read secret key: " + bytes.error());
      if (!for_sealing) return fail("Secret key file is missing: " + key_file_.string());
      auto values = stored();
      if (!values) return fail("Failed to check stored secrets: " + values.error());
      if (!values->empty()) {
        return fail("Secret key file is missing: " + key_file_.string() +
                    " (stored secrets were sealed with it; restore the file to keep them)");
      }
      if (auto s = create_key_file(key_file_); !s) return fail(s.error());
      // Read back instead of using the bytes just generated, since another process may have
      // created the file first.
      bytes = core::read_file(key_file_);
      if (!bytes) return fail("Failed to read secret key: " + bytes.error());
    }
    if (bytes->size() != 32) return fail("Secret key file is damaged: " + key_file_.string());
    Key k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    key_ = k;
  }
  if (for_sealing && !checked_) {
    auto values = stored();
    if (!values) return fail("Failed to check stored secrets: " + values.error());
    bool opens = values->empty();
    // One value that opens is enough: with three stored values of which one is corrupt, the key is
    // still accepted. The test runs until it first succeeds, after which checked_ skips it.
    for (const auto& v : *values) opens = opens || open_with(*key_, v).has_value();
    if (!opens) {
      return fail("Secret key file does not match the stored secrets: " + key_file_.string());
    }
    checked_ = true;
  }
  // The pointer is used after the lock is released. That works because key_ is set once and never
  // changed afterwards.
  return &*key_;
}

Status SecretBox::ready_to_seal() {
  auto k = key(true);
  if (!k) return fail(k.error());
  return {};
}

Result<std::string> SecretBox::seal(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto k = key(true);
  if (!k) return fail(k.error());

  // Layout is nonce, ciphertext, tag. A 5-byte secret takes 12 + 5 + 16 = 33 bytes, which is 44
  // Base64 characters and 51 with the prefix.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* cipher = out.data() + kNonceSize;
  // A new nonce for each call: GCM loses its protection when a nonce repeats under one key. It
  // also means that sealing the same text twice gives different results, so sealed values cannot
  // be compared for equality.
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("Failed to encrypt secret");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kPrefix.data());
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*k)->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kPrefix.size())) ==
                1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                cipher + plain.size()) == 1;
  if (!ok) return fail("Failed to encrypt secret");
  return std::string(kPrefix) + base64_encode(out);
}

Result<std::string> SecretBox::open(std::string_view stored) {
  if (!is_sealed(stored)) return std::string(stored);
  auto bytes = base64_decode(stored.substr(kPrefix.size()));
  if (!bytes || bytes->size() < static_cast<size_t>(kNonceSize + kTagSize)) {
    return fail("Failed to decrypt stored secret: malformed value");
  }
  auto k = key(false);
  if (!k) return fail("Failed to decrypt stored secret: " + k.error());
  return open_with(**k, stored);
}

// Decodes the value itself because key() also calls it directly, without the check in open(). It
// takes the key as an argument and must not call key(), whose lock is already held in that case.
Result<std::string> SecretBox::open_with(const Key& key, std::string_view stored) const {
  auto bytes = base64_decode(stored.substr(kPrefix.size()));
  if (!bytes || bytes->size() < static_cast<size_t>(kNonceSize + kTagSize)) {
    return fail("Failed to decrypt stored secret: malformed value");
  }
  const size_t n = bytes->size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytes->data();
  unsigned char* cipher = bytes->data() + kNonceSize;
  unsigned char* tag = cipher + n;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kPrefix.data());
  // The plain bytes are written before the tag has been verified; only EVP_DecryptFinal_ex
  // confirms them. The buffer may be returned only after that call succeeds.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kPrefix.size())) ==
                1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) return fail("Failed to decrypt stored secret: the value does not match the key");
  return plain;
}

Result<std::optional<std::string>> SecretBox::seal_opt(const std::optional<std::string>& plain) {
  if (!plain) return std::optional<std::string>();
  auto s = seal(std::string_view(*plain));
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::string>> SecretBox::open_opt(const std::optional<std::string>& stored) {
  if (!stored) return std::optional<std::string>();
  auto s = open(std::string_view(*stored));
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace database::secrets
