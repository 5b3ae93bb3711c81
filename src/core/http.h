#pragma once
// The program's one HTTP client.
//
// A Client is built once with its options (whole-request time-out, always
// given; connect time-out; stall limit; redirect policy; proxy; CA file) and
// then sends any number of requests. It speaks http and https only: other
// URL schemes, also as redirect targets, are refused. TLS is verified
// against the system's CA store, or only against the options' CA file, and
// proxies come from the environment (http_proxy, https_proxy, ALL_PROXY,
// NO_PROXY) unless the options name one.
//
// send() blocks the calling thread until the whole answer has arrived, a
// limit has passed or the request's cancel token fired: call it on the
// blocking pool, never on a runtime thread. A cancel from another thread
// ends the transfer at once (the transfer loop is woken, not polled). A
// Client is cheap to copy; copies share one connection cache, and any number
// of threads may send through the same Client at once.
//
// Every request has a body cap (one for success answers, a smaller one for
// error statuses); a larger body ends the transfer and is reported as the
// response's body_error. With on_body set, the body goes to the callback in
// chunks as it arrives and is not kept.
//
// Addresses of outside services come from core/endpoints.h, never from
// literals at the call site.
//
// Secrets travel in headers only and this module never writes a header
// value anywhere; diagnostics that mention a key show its length at most.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"

namespace core::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response;

// Caps on a response body. Model answers get the default; probes and
// error bodies 1 MiB; small platform answers 64 KiB; downloads choose
// their own.
inline constexpr std::size_t kModelAnswerLimit = 64u << 20;
inline constexpr std::size_t kErrorBodyLimit = 1u << 20;
inline constexpr std::size_t kProbeLimit = 1u << 20;
// Token, registration and address answers of the chat platforms: a few
// hundred bytes of JSON.
inline constexpr std::size_t kSmallAnswerLimit = 64u << 10;

// Gets each piece of the body as it arrives, with the status and headers
// already in `head`; answering false stops the transfer.
using BodyFn = std::function<bool(const Response& head, std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order, after the client's own
  std::optional<std::string> body;
  // Bytes of body accepted for a status below 400, and for 400 and above.
  std::size_t max_body = kModelAnswerLimit;
  std::size_t max_error_body = kErrorBodyLimit;
  // Set: the body streams here instead of into Response::body.
  BodyFn on_body;
  // Cancelling it ends the request, also while it is in flight.
  CancelToken cancel;

  Request& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, of the final response
  std::string body;
  // Set when the status line and headers arrived but the body did not come
  // in whole: the connection dropped, a limit passed while reading, the body
  // went over its cap, or on_body stopped it.
  std::optional<std::string> body_error;

  // The first header of that name, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body, or the reason it could not be read.
  Result<std::string> text() const;
};

// Why no response arrived. Retry rules look at the kind.
enum class ErrorKind {
  timeout,   // the connect time-out, the whole-request limit or the stall limit passed
  cancelled, // the request's cancel token fired (never retried)
  connect,   // name resolution, TCP connect or TLS handshake failed
  send,      // the connection broke before a response came
  request,   // the request itself is unusable (URL, scheme, header value)
  redirect,  // too many redirects or a refused redirect target
  other,
};

// The text of an ErrorKind::cancelled error.
inline constexpr std::string_view kCancelledText = "request cancelled";

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;  // readable, never holds a header value
};

// The whole-request limit of a client that has none: allowed only together
// with a stall limit, so that large downloads on slow links still finish
// while a dead peer is still noticed.
inline constexpr std::chrono::milliseconds kNoTotalLimit = std::chrono::milliseconds::max();

struct ClientOptions {
  // Limit for one whole request: connecting, sending and the full answer.
  // A slow answer is never cut short before this. kNoTotalLimit needs a
  // stall_limit.
  explicit ClientOptions(std::chrono::milliseconds timeout) : timeout(timeout) {}
  std::chrono::milliseconds timeout;
  // Never outlasts `timeout`.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Set: the request fails when no byte goes either way for this long
  // (long downloads set a large `timeout` and this).
  std::optional<std::chrono::milliseconds> stall_limit;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Absent: proxies from the environment. Present and empty: no proxy.
  // Present: that proxy for every scheme ("host:port" means http://).
  std::optional<std::string> proxy;
  // Set: TLS peers are verified against the CA certificates in this PEM
  // file only, instead of the system's store. Checks stay on either way.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  // Fails when a limit is not positive, the proxy is unusable or the CA
  // file cannot be read.
  static Result<Client> build(const ClientOptions& options);

  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The proxy address a Client would use for `proxy` ("host:port" gets
// "http://"), or why it does not parse.
Result<std::string> normalize_proxy(std::string_view proxy);

// Why `url` is not an absolute URL with a scheme, or nullopt when it is.
// send() lets the library guess "http://" for a bare host; callers that
// must not guess check here first.
std::optional<std::string> absolute_url_error(std::string_view url);
// The address as a browser's address bar sends it: after the authority,
// bytes an address may not hold (controls, blanks, non-ASCII, and per part
// the marks " < > ` { } ^ in the path, " < > ' in the query, " < > ` in the
// fragment) become %XX; "%" stays, so an encoded address is kept as it is.
// Text without "scheme://" and the authority itself are left unchanged.
std::string encode_address(std::string_view url);
// The host of an absolute URL, lower-cased, IPv6 addresses without their
// brackets; empty for a URL without one (file:). Fails like
// absolute_url_error.
Result<std::string> url_host(std::string_view url);
// The length of a leading "http://" or "https://" in any case, else 0.
std::size_t web_scheme_length(std::string_view text);
// A web address: "http://" or "https://" in any case, then a host as curl's
// parser reads it from the address a browser would send (encode_address).
// Nothing is trimmed first. Such an address begins with "http", so no
// program it is handed to reads it as an option.
bool web_address(std::string_view address);
// The query of an absolute URL as form-urlencoded pairs, in order: split at
// "&", each at its first "=" (a pair without one has an empty value), "+"
// read as a blank and %XX as its byte; a bad escape stays as written.
// Empty for a URL without a query. Fails like absolute_url_error.
Result<std::vector<std::pair<std::string, std::string>>> url_query_pairs(std::string_view url);

// A status as its number, a blank and its standard reason phrase
// ("429 Too Many Requests"); "<unknown status code>" stands in for a
// missing phrase.
std::string status_text(int status);

}  // namespace core::http
