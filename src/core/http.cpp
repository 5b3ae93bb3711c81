/*
 * Sends HTTP requests through libcurl and takes web addresses apart with curl's own URL parser.
 * Client::send checks the request, borrows a Slot from the pool in Client::Impl and drives the
 * transfer on the calling thread. on_header, on_body and on_progress run inside curl_multi_perform
 * on that same thread and fill one Transfer, which therefore needs no lock. A failure before the
 * final headers comes back as an Error, a later one usually as a Response with body_error set,
 * which Response::text turns into a failure again. The list of idle slots is shared between
 * threads under Impl::mutex.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/text.h"

namespace core::http {

namespace {

// Called by the functions here that may be the first to reach curl; send can do without, as its
// Client comes from build. Racing first calls wait until the set-up is complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = static_cast<unsigned char>(x), ly = static_cast<unsigned char>(y);
           if (lx >= 'A' && lx <= 'Z') lx += 32;
           if (ly >= 'A' && ly <= 'Z') ly += 32;
           return lx == ly;
         });
}

// Also used to check the method. ';' is refused along with ':' because curl reads "Name;" as a
// header with an empty value.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
  }
  return true;
}

// The length 3 is given because the literal holds a NUL, which would otherwise end the set early.
// A line break would let a value start a header of its own, and a NUL would cut the line, which
// curl takes as a C string.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string size_text(std::size_t bytes) { return byte_size_text(bytes); }

// What one transfer collects; the callbacks below fill it.
struct Transfer {
  // Not owned: send points it at its own argument, which outlives the transfer.
  const Request* request = nullptr;
  Response response;
  bool in_headers = false;   // between a status line and its blank line
  bool headers_done = false; // a final (non-1xx) header block is complete
  // Counted apart from response.body, which stays empty when the request has a receiver.
  std::size_t body_bytes = 0;
  // Bytes seen either way, for the stall check.
  uint64_t received = 0;
  uint64_t sent = 0;
  // Why a callback ended the transfer (cap, receiver).
  std::optional<std::string> stop_reason;
  bool head_only = false;
  bool follow_redirects = true;
};

// Depends on the status, so it is meaningful only after the status line was read. A 404 is held to
// max_error_body, a 200 to max_body.
std::size_t body_cap(const Transfer& t) {
  return t.response.status >= 400 ? t.request->max_error_body : t.request->max_body;
}

// curl hands over one whole header line per call, without a terminating NUL. Returning n accepts
// it; returning 0 ends the transfer with CURLE_WRITE_ERROR, which send matches with stop_reason.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with(line, "HTTP/")) {
    // A new response begins (after 1xx or a followed redirect).
    t->response.headers.clear();
    t->headers_done = false;
    t->in_headers = true;
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      // Reads digits up to the first other character, so "HTTP/2 200" works without a reason
      // phrase. A line without a space leaves the status 0.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->response.status = status;
    return n;
  }
  if (line.empty()) {
    // A blank line ends the block. A 1xx block is not final, as the real answer is still to come,
    // and with in_headers false a blank line after trailers changes nothing.
    if (t->in_headers && t->response.status >= 200) {
      t->headers_done = true;
      // A body announced larger than its cap is refused before it comes.
      auto length = t->response.header("Content-Length");
      // curl throws away the body of a redirect it follows, so the length announced there is not
      // held against the cap.
      bool redirect = t->follow_redirects && t->response.status >= 300 &&
                      t->response.status < 400 && t->response.header("Location");
      // An answer to HEAD may announce the length of a body that never comes.
      if (length && !t->head_only && !redirect) {
        uint64_t announced = 0;
        bool digits = !length->empty();
        for (char c : *length) {
          // The bound is the largest value that can still take any digit: times 10 plus 9 stays
          // within 64 bits. A length that is not all digits, or is too large, counts as unknown
          // and is left to the running check in on_body.
          if (c < '0' || c > '9' || announced > (UINT64_MAX - 9) / 10) {
            digits = false;
            break;
          }
          announced = announced * 10 + static_cast<uint64_t>(c - '0');
        }
        const std::size_t cap = body_cap(*t);
        if (digits && announced > cap) {
          t->stop_reason = "response body exceeds the " + size_text(cap) + " limit";
          return 0;
        }
        // The announced length is within the cap here, so a server cannot make this reserve more
        // than the request allows.
        if (digits && !t->request->on_body) t->response.body.reserve(announced);
      }
    }
    t->in_headers = false;
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    t->response.headers.push_back({std::move(name), std::move(value)});
  }
  return n;
}

// Answering fewer bytes than given makes the library end the transfer.
constexpr std::size_t kGrowInOneStep = 1u << 20;
// Keeps one reservation at 256 MiB at most when the cap is larger; beyond that the body grows only
// as bytes arrive.
constexpr std::size_t kLargestReserve = 256u << 20;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += n;
  // Sets no stop_reason: send asks the cancel token itself and reports the cancel as an Error.
  if (t->request->cancel.cancelled()) return 0;
  const std::size_t cap = body_cap(*t);
  // Compares with the room left, so no sum can wrap: with a cap of 10 and 8 bytes counted, 3 more
  // exceed the 2 left. The min keeps the room at 0 instead of wrapping below it.
  if (n > cap - std::min(cap, t->body_bytes)) {
    t->stop_reason = "response body exceeds the " + size_text(cap) + " limit";
    return 0;
  }
  t->body_bytes += n;
  if (t->request->on_body) {
    // The receiver gets the status and headers with the chunk; the chunk is valid only during the
    // call, as it points into curl's buffer.
    if (!t->request->on_body(t->response, std::string_view(data, n))) {
      t->stop_reason = "transfer stopped by the receiver";
      return 0;
    }
    return n;
  }
  std::string& body = t->response.body;
  if (body.size() + n > body.capacity() && body.size() + n > kGrowInOneStep) {
    // Doubling would hold the old and the new copy at once; reserved pages
    // that are never written cost no memory, so take the whole cap now.
    body.reserve(std::max(body.size() + n, std::min(cap, kLargestReserve)));
  }
  body.append(data, n);
  return n;
}

// curl calls this now and then even while nothing moves; a non-zero answer aborts the transfer.
// ulnow is a running total, so sent is assigned, where received is added up by the other
// callbacks.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > 0) t->sent = static_cast<uint64_t>(ulnow);
  return t->request->cancel.cancelled() ? 1 : 0;
}

// Sorts curl's codes by how far the request got: name, connection and TLS failures are connect,
// breaks in the exchange are send, and what could not be sent at all is request. curl uses one
// code for the connect and the total time-out, so both become timeout. A code not listed, such as
// CURLE_WRITE_ERROR, falls to other.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return ErrorKind::connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP3:
      return ErrorKind::send;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return ErrorKind::request;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::redirect;
    default:
      return ErrorKind::other;
  }
}

// With no default label, a compiler can point out a kind that was added to the enum but not here.
std::string kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::timeout: return "operation timed out";
    case ErrorKind::cancelled: return "request cancelled";
    case ErrorKind::connect: return "connection failed";
    case ErrorKind::send: return "error sending request";
    case ErrorKind::request: return "invalid request";
    case ErrorKind::redirect: return "redirect failed";
    case ErrorKind::other: break;
  }
  return "request failed";
}

// curl does not fill errbuf for every error, so an empty one falls back to the general text of the
// code. errbuf must start zeroed, as send does it.
std::string error_text(ErrorKind kind, CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return kind_prefix(kind) + ": " + detail;
}

// Frees the whole list, so the owner must outlive the transfer that reads it.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// The first match wins when a name occurs twice. The view points into this response and lasts only
// while its headers stay unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// A body that was cut short counts as a failure even if some of it came; the bytes received can
// still be read from body.
Result<std::string> Response::text() const {
  if (body_error) return fail(*body_error);
  return body;
}

// Idle transfer slots are kept so that their connections are reused; a
// slot serves one request at a time. The multi handle holds the connection
// cache and lets a cancel wake the transfer loop.
struct Slot {
  // Plain handles without a destructor: whoever holds a Slot must give it back or clean up both.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ClientOptions options;
  std::mutex mutex;
  // Used as a stack: the slot returned last goes out first, as its connections are the likeliest
  // to be still open.
  std::vector<Slot> idle;

  // Frees the idle slots only. A slot in use comes back through a bare Impl pointer, so Impl must
  // outlive each running send.
  ~Impl() {
    for (Slot& s : idle) {
      curl_easy_cleanup(s.easy);
      curl_multi_cleanup(s.multi);
    }
  }

  std::optional<Slot> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        // Clears the last request's options, whose pointers, such as that to its Transfer, are
        // dead by now. Open connections survive the reset.
        curl_easy_reset(s.easy);
        return s;
      }
    }
    // Made outside the lock, so that other threads need not wait for it. If one of the two handles
    // fails, the other is freed.
    Slot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) {
      if (s.easy) curl_easy_cleanup(s.easy);
      if (s.multi) curl_multi_cleanup(s.multi);
      return std::nullopt;
    }
    return s;
  }

  void give_back(Slot s) {
    std::lock_guard lock(mutex);
    // Bounds what a burst leaves behind: of 20 slots out at once, 16 are kept and 4 destroyed.
    if (idle.size() < 16) {
      idle.push_back(s);
      return;
    }
    curl_easy_cleanup(s.easy);
    curl_multi_cleanup(s.multi);
  }
};

// A value without "://" is read as an HTTP proxy. The parse is only a check: the text comes back
// as given, apart from the scheme put in front, and not in curl's own spelling.
Result<std::string> normalize_proxy(std::string_view value) {
  global_init();
  std::string proxy(value);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  CURLU* u = curl_url();
  if (!u) return fail("cannot set up the HTTP library");
  // Proxy schemes (socks5, socks5h, ...) are not URL protocols of the library.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(std::string("invalid proxy: ") + curl_url_strerror(rc));
  return proxy;
}

// nullopt means the address parses, the reverse of a Result. Schemes unknown to curl pass too, so
// success does not mean that send can fetch it.
std::optional<std::string> absolute_url_error(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return "cannot set up the HTTP library";
  std::string text(url);
  // Without CURLU_GUESS_SCHEME a bare host is refused instead of read as http.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string("invalid URL: ") + curl_url_strerror(rc);
}

// Percent-encodes what may not stand bare after the host. '%' itself is left alone, so text
// already encoded is not encoded twice: "/a b%20c" becomes "/a%20b%20c". Text without a
// well-formed scheme, or with nothing after the host, is returned unchanged.
std::string encode_address(std::string_view url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !alpha(url[0])) return std::string(url);
  for (std::size_t i = 1; i < sep; ++i) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(url);
  }
  // sep + 3 steps over "://", whose slashes would otherwise be taken for the start of the path.
  std::size_t rest = url.find_first_of("/?#", sep + 3);
  if (rest == std::string_view::npos) return std::string(url);

  enum class Part { path, query, fragment } part = Part::path;
  std::string out(url.substr(0, rest));
  out.reserve(url.size() + url.size() / 4);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = rest; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // Only the first '?' before a fragment opens the query, and only the first '#' the fragment;
    // later ones are plain data. Neither mark is ever encoded.
    if (c == '?' && part == Part::path) {
      part = Part::query;
    } else if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
    }
    // Works on bytes, so a UTF-8 letter gives several escapes: C3 A9 becomes %C3%A9. The switch
    // adds the characters of each part: '{' is encoded in a path but kept in a query.
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    switch (part) {
      case Part::path: encode = encode || c == '`' || c == '{' || c == '}' || c == '^'; break;
      case Part::query: encode = encode || c == '\''; break;
      case Part::fragment: encode = encode || c == '`'; break;
    }
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// One part of an address, read by curl's own parser; empty when the address has none.
Result<std::string> url_part(std::string_view url, CURLUPart part) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return fail("cannot set up the HTTP library");
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* value = nullptr;
  rc = curl_url_get(u, part, &value, 0);
  // A missing part makes curl_url_get fail and leaves value null, which is no error here. The text
  // is copied before curl_free releases it.
  std::string out = rc == CURLUE_OK && value ? value : "";
  curl_free(value);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Brings the host to one spelling, so that two can be compared as text: ASCII letters become lower
// case and an IPv6 address loses its brackets.
Result<std::string> url_host(std::string_view url) {
  auto host = url_part(url, CURLUPART_HOST);
  if (!host) return host;
  std::string out = std::move(*host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t web_scheme_length(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.size() >= scheme.size() && core::to_lower_ascii(text.substr(0, scheme.size())) == scheme) {
      return scheme.size();
    }
  }
  return 0;
}

// Encoded first, because curl's parser refuses raw spaces: one in the path is accepted this way,
// one in the host still fails.
bool web_address(std::string_view address) {
  if (web_scheme_length(address) == 0) return false;
  auto host = url_host(encode_address(address));
  return host && !host->empty();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "a+b%2Bc" becomes "a b+c" and "%2541" becomes "%41". A '%' without two
// hexadecimal digits after it is kept as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // With the loop's own step this passes over the whole escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so that an encoded %26 or %3D stays inside its name or value. Order and
// duplicates are kept and empty pieces dropped: "a=1&&b&a=2=3" gives (a, 1), (b, empty) and (a,
// 2=3).
Result<std::vector<std::pair<std::string, std::string>>> url_query_pairs(std::string_view url) {
  auto query = url_part(url, CURLUPART_QUERY);
  if (!query) return fail(std::move(query.error()));
  // Owns the text that rest and pair below point into.
  const std::string raw = std::move(*query);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(pair), std::string());
    } else {
      pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return pairs;
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Checks the options once, so that send can rely on positive limits and on a proxy with a scheme.
Result<Client> Client::build(const ClientOptions& options) {
  global_init();
  if (options.timeout.count() <= 0) return fail("the request time-out must be positive");
  if (options.connect_timeout.count() <= 0) return fail("the connect time-out must be positive");
  if (options.stall_limit && options.stall_limit->count() <= 0) {
    return fail("the stall limit must be positive");
  }
  // With neither limit a silent server could hold send until someone cancels.
  if (options.timeout == kNoTotalLimit && !options.stall_limit) {
    return fail("a request without a total limit needs a stall limit");
  }
  auto impl = std::make_shared<Impl>(options);
  // Connecting cannot outlast the whole request: with a total of 5000 ms and a connect limit of
  // 30000 ms, it gets 5000.
  impl->options.connect_timeout = std::min(options.connect_timeout, options.timeout);
  // An empty proxy is kept as it is: curl then uses no proxy at all, not even one named in the
  // environment.
  if (options.proxy && !options.proxy->empty()) {
    auto proxy = normalize_proxy(*options.proxy);
    if (!proxy) return fail(proxy.error());
    impl->options.proxy = std::move(*proxy);
  }
  if (options.ca_file) {
    // Opened only as a check, so that a wrong path is reported here and not as a TLS failure in a
    // later send.
    std::FILE* f = std::fopen(options.ca_file->c_str(), "rb");
    if (!f) return fail("cannot read the CA file " + *options.ca_file);
    std::fclose(f);
  }
  return Client(std::move(impl));
}

// Gives the options as build adjusted them, not as the caller passed them.
const ClientOptions& Client::options() const { return impl_->options; }

// May run on several threads at once, each with a slot of its own. The request must stay unchanged
// until the return, since curl and the callbacks read from it directly.
std::expected<Response, Error> Client::send(const Request& request) const {
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) {
      return std::unexpected(Error{ErrorKind::request, "invalid request: bad header name"});
    }
    if (!valid_header_value(h.value)) {
      // The value may be a key: name the header, never show the value.
      return std::unexpected(
          Error{ErrorKind::request, "invalid request: bad value for header " + h.name});
    }
  }
  if (request.method.empty() || !valid_header_name(request.method)) {
    return std::unexpected(Error{ErrorKind::request, "invalid request: bad method"});
  }

  if (request.cancel.cancelled()) {
    return std::unexpected(Error{ErrorKind::cancelled, std::string(kCancelledText)});
  }

  auto slot = impl_->take();
  if (!slot) return std::unexpected(Error{ErrorKind::other, "request failed: no HTTP handle"});
  // Hands the slot back on each return path from here on. Declared before the transfer's other
  // locals, it is destroyed after them.
  struct Return {
    Impl* impl;
    Slot slot;
    ~Return() { impl->give_back(slot); }
  } give_back{impl_.get(), *slot};
  CURL* h = slot->easy;
  CURLM* m = slot->multi;

  const ClientOptions& o = impl_->options;
  Transfer t;
  t.request = &request;
  t.head_only = request.method == "HEAD";
  t.follow_redirects = o.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl to the web: it would otherwise also take other protocols it was built with, such as
  // ftp.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this curl may use signals for its time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // 0 turns curl's total limit off; build has made sure that a stall limit is then set.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout == kNoTotalLimit ? 0L : static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // A model may think for minutes without sending a byte: keep the idle
  // connection alive through middleboxes instead of cutting slow answers.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  if (o.proxy) {
    // A named proxy is used for every host: NO_PROXY from the environment
    // does not apply either.
    curl_easy_setopt(h, CURLOPT_PROXY, o.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  if (o.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
    // Drops curl's default certificate directory, so that only the named file counts.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // curl skips on_progress unless this is 0, and sent would never move during an upload.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const std::string& m_name = request.method;
  // A body is looked at only in the last branch, not for GET or HEAD.
  if (m_name == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m_name == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Changes just the method word. What makes curl send a body is POSTFIELDS below, so a DELETE
    // without a body goes out with none.
    if (m_name != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m_name.c_str());
    // POST comes here even without a body, because setting POSTFIELDS is what makes the request a
    // POST.
    if (request.body || m_name == "POST") {
      // The library reads the body from the request itself during perform.
      static const std::string kNoBody;
      const std::string& body = request.body ? *request.body : kNoBody;
      // The size is given because the body may hold NUL bytes, at which curl would otherwise stop
      // counting.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }

  // Custom headers in the caller's order. An empty value needs the
  // "Name;" form, since "Name:" would remove the header instead.
  curl_slist* raw = nullptr;
  bool has_content_type = false, has_expect = false;
  // On failure curl_slist_append returns null and leaves the old list intact, so raw is replaced
  // only on success and can still be freed.
  auto append = [&raw](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next) raw = next;
    return next != nullptr;
  };
  bool appended = true;
  for (const auto& hd : request.headers) {
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    if (iequals(hd.name, "Expect")) has_expect = true;
    appended &= hd.value.empty() ? append(hd.name + ";") : append(hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" round trip for large bodies, and no invented
  // form content type when the caller named none.
  if (!has_expect) appended &= append("Expect:");
  if (!has_content_type) appended &= append("Content-Type:");
  // Owned from here on, so the early return frees it too. curl keeps only the pointer, so the list
  // must live until the transfer is over.
  Slist headers(raw);
  if (!appended) return std::unexpected(Error{ErrorKind::other, "request failed: out of memory"});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // The transfer loop. A cancel wakes the poll; the stall check needs the
  // loop to come round often enough to notice silence in time.
  const auto stall = o.stall_limit;
  // A quarter of the stall limit, held between 5 and 100 ms: 200 ms polls every 50, 60000 ms every
  // 100. Without a limit 1000 is enough, since traffic and a wake-up end the poll early.
  const int poll_ms =
      stall ? static_cast<int>(std::clamp<long long>(stall->count() / 4, 5, 100)) : 1000;
  bool cancelled = false, stalled = false;
  CURLcode code = CURLE_OK;
  curl_multi_add_handle(m, h);
  {
    // curl_multi_wakeup is the one multi call allowed from another thread; the loop does the
    // actual stopping. The inner block ends the life of wake before the slot goes back to the
    // pool.
    auto wake = request.cancel.on_cancel([m] { curl_multi_wakeup(m); });
    uint64_t seen = 0;
    // Starts before the connection is made, so slow connecting counts as silence too.
    auto last_activity = std::chrono::steady_clock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        // classify puts this code under other, and error_text prefers the message in errbuf to the
        // code's own text.
        code = CURLE_OUT_OF_MEMORY;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      // Looked at before the cancel flag, so an answer that is already complete is delivered
      // despite a late cancel.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
        }
        break;
      }
      if (request.cancel.cancelled()) {
        cancelled = true;
        break;
      }
      if (stall) {
        auto now = std::chrono::steady_clock::now();
        uint64_t activity = t.received + t.sent;
        // Any change counts, in either direction, so a long upload does not stall while the server
        // is silent.
        if (activity != seen) {
          seen = activity;
          last_activity = now;
        } else if (now - last_activity >= *stall) {
          stalled = true;
          break;
        }
      }
      curl_multi_poll(m, nullptr, 0, poll_ms, nullptr);
    }
  }
  // Ends a transfer that is still running after a cancel or stall, and frees the handle for its
  // next use.
  curl_multi_remove_handle(m, h);
  // errbuf and the header list die with this call while the handle lives on in the pool, so it
  // must not keep pointers to them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // A cancel noticed by a callback shows up as a curl error and not in cancelled, so the token is
  // asked as well. What was received so far is dropped.
  if (cancelled || (code != CURLE_OK && request.cancel.cancelled())) {
    return std::unexpected(Error{ErrorKind::cancelled, std::string(kCancelledText)});
  }
  if (stalled) {
    std::string text = "operation timed out: no data for " + std::to_string(stall->count()) + " ms";
    // After the final headers the caller still gets status, headers and the partial body; before
    // them there is nothing to give but an Error.
    if (t.headers_done) {
      t.response.body_error = std::move(text);
      return std::move(t.response);
    }
    return std::unexpected(Error{ErrorKind::timeout, std::move(text)});
  }
  // A body far smaller than its reservation gives the rest back.
  if (t.response.body.capacity() > 2 * t.response.body.size() + kGrowInOneStep) {
    t.response.body.shrink_to_fit();
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  // A callback of ours ended the transfer. With a cap of 10 and an announced length of 11, the
  // response returns with its status and headers, an empty body and the reason in body_error.
  if (t.stop_reason && code == CURLE_WRITE_ERROR) {
    t.response.body_error = std::move(*t.stop_reason);
    return std::move(t.response);
  }
  ErrorKind kind = classify(code);
  // The last headers may belong to a redirect and not to the answer. The failure then concerns the
  // next hop, so it must be an Error and not a Response with status 302.
  bool redirecting = o.follow_redirects && t.response.status >= 300 && t.response.status < 400 &&
                     t.response.header("Location").has_value();
  if (t.headers_done && !redirecting) {
    // The answer began; only its body is missing.
    t.response.body_error = error_text(kind, code, errbuf);
    return std::move(t.response);
  }
  // A bad target came from the server's Location and not from the caller, so it is not reported as
  // an invalid request. Time-outs and connection failures keep their kind.
  if (redirecting && (kind == ErrorKind::request || kind == ErrorKind::other)) {
    kind = ErrorKind::redirect;
  }
  return std::unexpected(Error{kind, error_text(kind, code, errbuf)});
}

// Gives "404 Not Found" for a listed code. For others the number is kept: 299 gives "299 <unknown
// status code>".
std::string status_text(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace core::http
