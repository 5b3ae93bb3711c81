/*
 * Sends one complete mail message over SMTP with libcurl and returns success or an error text.
 * send() sets up a transfer and blocks while it runs; libcurl then calls read_message for the
 * message bytes and on_debug for the protocol trace. The trace leaves the server's last reply
 * behind, which send() adds to the error when it is a refusal.
 */
#include "core/smtp.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace core::smtp {

namespace {

// Points at the caller's message without owning it; at counts the bytes already handed over and
// stays at or below the size.
struct Upload {
  const std::string* text;
  std::size_t at = 0;
};

std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  // A 40000-byte message read through a 16384-byte buffer goes out as 16384, 16384 and 7232 bytes;
  // a further call returns 0, which means the end.
  const std::size_t n = std::min(size * count, up->text->size() - up->at);
  std::memcpy(buffer, up->text->data() + up->at, n);
  up->at += n;
  return n;
}

// Only the server's replies are kept: what we send holds the credentials.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each reply replaces the one before, while a bare line break leaves the last one in place.
  if (!line.empty()) *static_cast<std::string*>(user) = std::move(line);
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

Status send(const Envelope& envelope, const std::string& message, const Options& options) {
  // libcurl's global set-up must come before the first handle and run once, even when several
  // threads send at the same time.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!envelope.url.starts_with("smtps://") && !envelope.url.starts_with("smtp://")) {
    return fail("unsupported mail server address " + envelope.url);
  }
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return fail("cannot create a mail transfer");
  std::unique_ptr<curl_slist, SlistFree> rcpt;
  for (const auto& r : envelope.rcpt) {
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (!grown) return fail("out of memory");
    // Appending to a non-empty list returns the same head, so reset() without release() would free
    // the list it is about to keep. On failure above, rcpt still owns the old list and frees it.
    rcpt.release();
    rcpt.reset(grown);
  }
  Upload upload{&message};
  std::string last_reply;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, envelope.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which would disturb a program with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERNAME, envelope.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, envelope.password.c_str());
  // libcurl copies string options, so this temporary may go at once. The recipient list is not
  // copied and has to live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + envelope.mail_from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_message);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &last_reply);
  // on_debug is called only while verbose is on.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return {};
  // The buffer stays empty when libcurl has no detail to give, hence the general text for the
  // code. A last reply of "550 no such user" is then added in brackets, while one starting with 2
  // or 3 is not.
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
  // A refusal is worth showing; a reply that said go on is not.
  if (!last_reply.empty() && (last_reply[0] == '4' || last_reply[0] == '5')) text += " (" + last_reply + ")";
  return fail(text);
}

}  // namespace core::smtp
