#pragma once
// The program's one HTTP client.
//
// A Client is built once with its options (whole-request time-out, connect
// time-out, redirect policy, proxy) and then sends any number of requests.
// It speaks http and https only: other URL schemes, also as redirect
// targets, are refused. TLS is verified against the system's CA store and
// proxies come from the environment (http_proxy, https_proxy, ALL_PROXY,
// NO_PROXY) unless the options name one.
//
// send() blocks the calling thread until the whole answer has arrived or the
// time-out has passed: call it on the blocking pool, never on a runtime
// thread. A Client is cheap to copy; copies share one connection cache, and
// any number of threads may send through the same Client at once.
//
// Secrets travel in headers only and this module never writes a header
// value anywhere; diagnostics that mention a key show its length at most.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order, after the client's own
  std::optional<std::string> body;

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
  // in whole (the connection dropped or the time-out passed while reading).
  std::optional<std::string> body_error;

  // The first header of that name, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body, or the reason it could not be read.
  Result<std::string> text() const;
};

// Why no response arrived. Retry rules look at the kind.
enum class ErrorKind {
  timeout,   // the connect time-out or the whole-request limit passed
  connect,   // name resolution, TCP connect or TLS handshake failed
  send,      // the connection broke before a response came
  request,   // the request itself is unusable (URL, scheme, header value)
  redirect,  // too many redirects or a refused redirect target
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;  // readable, never holds a header value
};

struct ClientOptions {
  // Limit for one whole request: connecting, sending and the full answer.
  // Zero means none. A slow answer is never cut short before this.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Absent: proxies from the environment. Present and empty: no proxy.
  // Present: that proxy for every scheme ("host:port" means http://).
  std::optional<std::string> proxy;
};

class Client {
 public:
  // A client with the library's default settings (no time-out).
  Client();
  // Fails only when the HTTP library cannot be set up or the proxy is
  // unusable.
  static Result<Client> build(const ClientOptions& options);

  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A status as its number, a blank and its standard reason phrase
// ("429 Too Many Requests"); "<unknown status code>" stands in for a
// missing phrase.
std::string status_text(int status);

}  // namespace core::http
