#include <utility>

#include "support/web_fixture.h"

#include "core/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// --- Certificates

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "out of memory");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A block of the generated pattern, so big bodies are written from memory
// that is never larger than this.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

FixtureReply fixture_reply_from_json(const nlohmann::ordered_json& j) {
  FixtureReply r = FixtureReply::text(j.value("body", std::string()), j.value("status", 200));
  if (j.contains("headers")) {
    r.headers.clear();
    for (const auto& [name, value] : j["headers"].items()) r.headers.emplace_back(name, value.get<std::string>());
  }
  const std::string action = j.value("action", std::string("respond"));
  if (action == "stall") r.action = FixtureReply::Action::stall;
  else if (action == "stall_body") r.action = FixtureReply::Action::stall_body;
  else if (action == "close") r.action = FixtureReply::Action::close;
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  if (j.contains("body_base64")) {
    auto bytes = core::base64_decode(j["body_base64"].get<std::string>());
    if (bytes) r.body = std::move(*bytes);
  }
  r.piece_size = j.value("piece_size", std::size_t{0});
  r.piece_delay = std::chrono::milliseconds(j.value("piece_delay_ms", 0));
  return r;
}

nlohmann::ordered_json recorded_requests_json(const std::vector<RecordedRequest>& requests) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& r : requests) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [n, v] : r.headers) headers.push_back({n, v});
    all.push_back({{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
  }
  return all;
}

std::string reason_phrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r.empty() ? "Unknown" : std::string(r);
}

char generated_byte(uint64_t offset) { return static_cast<char>('a' + offset % 26); }

TestCa::TestCa() {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "SorvaneBot Test CA", nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  cert_pem_ = cert_pem(server.get());
  key_pem_ = key_pem(server_key.get());

  static std::atomic<int> serial{0};
  ca_file_ = (std::filesystem::temp_directory_path() /
              ("sorvane-test-ca-" + std::to_string(::getpid()) + "-" +
               std::to_string(serial.fetch_add(1)) + ".pem"))
                 .string();
  std::ofstream(ca_file_) << cert_pem(ca.get());
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

const TestCa& TestCa::shared() {
  static TestCa ca;
  return ca;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

FixtureReply FixtureReply::text(std::string body, int status) {
  FixtureReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

FixtureReply FixtureReply::html(std::string body) {
  FixtureReply r = text(std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

FixtureReply FixtureReply::stalled() {
  FixtureReply r;
  r.action = Action::stall;
  return r;
}

FixtureReply FixtureReply::closed() {
  FixtureReply r;
  r.action = Action::close;
  return r;
}

struct WebFixture::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;  // requests arrived, or stopping
  bool stopping = false;
  std::map<std::string, std::deque<FixtureReply>> scripts;
  std::map<std::string, FixtureReply> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t hangups = 0;

  struct Conn {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;

  void start() {
    if (options.tls) {
      const TestCa& ca = options.ca ? *options.ca : TestCa::shared();
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(ca.server_cert_pem()));
      tls->use_private_key(asio::buffer(ca.server_key_pem()), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io);
        boost::system::error_code ec;
        acceptor.accept(*socket, ec);
        std::unique_lock lock(mutex);
        if (stopping) return;
        if (ec) continue;
        // Join connections that have finished so threads do not pile up.
        for (auto it = conns.begin(); it != conns.end();) {
          if (it->done) {
            it->thread.join();
            it = conns.erase(it);
          } else {
            ++it;
          }
        }
        auto& c = conns.emplace_back();
        c.socket = socket;
        c.thread = std::thread([this, socket, &c] {
          if (tls) {
            ssl::stream<tcp::socket&> stream(*socket, *tls);
            boost::system::error_code hec;
            stream.handshake(ssl::stream_base::server, hec);
            if (!hec) serve(stream, *socket);
          } else {
            serve(*socket, *socket);
          }
          c.done = true;
        });
      }
    });
  }

  void stop() {
    std::list<Conn> to_join;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      cv.notify_all();
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& c : conns) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
    }
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mutex);
      to_join.splice(to_join.end(), conns);
    }
    for (auto& c : to_join) c.thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  // Whether the client has closed its side of the connection.
  static bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // Waits for `d` or until the fixture stops; false when stopping. With a
  // socket, also false (and counted) as soon as its client hangs up.
  bool pause(std::chrono::milliseconds d, int fd = -1) {
    const auto end = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return false;
      if (fd >= 0 && hung_up(fd)) {
        ++hangups;
        cv.notify_all();
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      const auto slice = fd >= 0 ? std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20))
                                 : end - now;
      cv.wait_for(lock, slice);
    }
  }
  void hold(int fd = -1) { pause(std::chrono::hours(24 * 365), fd); }

  FixtureReply answer_for(const RecordedRequest& rec) {
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find(rec.path);
      if (it != scripts.end() && !it->second.empty()) {
        FixtureReply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      auto route = routes.find(rec.path);
      if (route != routes.end()) return route->second;
    }
    if (options.handler) return options.handler(rec);
    return FixtureReply::text("not found: " + rec.path, 404);
  }

  template <class Stream>
  static bool write_all(Stream& stream, std::string_view data) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Sends `n` body bytes from `offset` on, in pieces, chunked if asked.
  template <class Stream>
  bool send_body(Stream& stream, const FixtureReply& r, uint64_t offset, uint64_t n, bool& first) {
    const std::size_t piece = r.piece_size ? r.piece_size : kBlock;
    std::string block;
    uint64_t end = offset + n;
    while (offset < end) {
      if (!first && r.piece_delay.count() > 0 && !pause(r.piece_delay)) return false;
      first = false;
      std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(piece, end - offset));
      std::string_view data;
      if (r.generated_size) {
        block.resize(len);
        for (std::size_t i = 0; i < len; ++i) block[i] = generated_byte(offset + i);
        data = block;
      } else {
        data = std::string_view(r.body).substr(static_cast<std::size_t>(offset), len);
      }
      if (r.chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
        if (!write_all(stream, size_line) || !write_all(stream, data) || !write_all(stream, "\r\n")) {
          return false;
        }
      } else if (!write_all(stream, data)) {
        return false;
      }
      offset += len;
    }
    return true;
  }

  // Answers one request; false when the connection is to end.
  template <class Stream>
  bool reply(Stream& stream, tcp::socket& socket, const FixtureReply& r, bool keep_alive,
             bool head_only) {
    using Action = FixtureReply::Action;
    if (r.action == Action::close) {
      ::shutdown(socket.native_handle(), SHUT_RDWR);
      return false;
    }
    if (r.action == Action::stall) {
      hold(socket.native_handle());
      return false;
    }
    if (r.delay.count() > 0 && !pause(r.delay, socket.native_handle())) return false;
    const uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    bool framed = false;
    for (const auto& [n, v] : r.headers) {
      if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding")) framed = true;
      head += n + ": " + v + "\r\n";
    }
    if (!framed) {
      head += r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(size) + "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!write_all(stream, head)) return false;
    if (head_only) return keep_alive;
    bool first = true;
    if (r.action == Action::stall_body) {
      uint64_t part = std::min(size, r.stall_after ? *r.stall_after : size / 2);
      send_body(stream, r, 0, part, first);
      hold(socket.native_handle());
      return false;
    }
    if (!send_body(stream, r, 0, size, first)) return false;
    if (r.chunked && !write_all(stream, "0\r\n\r\n")) return false;
    return keep_alive;
  }

  template <class Stream>
  void serve(Stream& stream, tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(512ull * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      boost::system::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : req) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = std::move(req.body());
      const bool keep_alive = req.keep_alive();

      FixtureReply r = answer_for(rec);
      if (r.record) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(rec));
        cv.notify_all();
      }
      if (!reply(stream, socket, r, keep_alive, req.method() == bhttp::verb::head)) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }

  std::vector<RecordedRequest> snapshot() const {
    std::lock_guard lock(mutex);
    return recorded;
  }
};

WebFixture::WebFixture() : WebFixture(Options{}) {}

std::size_t WebFixture::hangups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hangups;
}

bool WebFixture::wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->hangups >= n; });
}

WebFixture::WebFixture(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}

WebFixture::~WebFixture() { impl_->stop(); }

uint16_t WebFixture::port() const { return impl_->port; }

std::string WebFixture::origin() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

std::string WebFixture::url(std::string_view path) const { return origin() + std::string(path); }

void WebFixture::enqueue(const std::string& path, FixtureReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path].push_back(std::move(reply));
}

void WebFixture::enqueue(const std::string& path, std::vector<FixtureReply> replies) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : replies) impl_->scripts[path].push_back(std::move(r));
}

void WebFixture::route(const std::string& path, FixtureReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

std::vector<RecordedRequest> WebFixture::requests() const { return impl_->snapshot(); }

std::vector<RecordedRequest> WebFixture::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->snapshot()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t WebFixture::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                       [&](const RecordedRequest& r) { return r.path == path; });
}

bool WebFixture::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

void WebFixture::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
  impl_->scripts.clear();
  impl_->routes.clear();
}

void WebFixture::stop() { impl_->stop(); }

}  // namespace testing_support
