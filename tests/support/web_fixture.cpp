/*
 * Runs an HTTP, HTTPS and WebSocket server on a loopback port inside the test process, answers by
 * script and records what clients sent. One thread accepts; each connection then has its own
 * thread, which parses requests and takes the answer from the path's queue, its route, the handler
 * or a 404, in that order. An upgrade request with a WebSocket script leaves the HTTP loop for
 * three coroutines. Queues, recordings and counters sit behind one mutex, and one condition
 * variable wakes the waiting calls. Stopping shuts the sockets down to unblock the threads, then
 * joins them.
 */
#include <utility>

#include "support/web_fixture.h"

#include "core/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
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

// Compares header names, which ignore case. The casts matter because tolower is undefined for a
// negative char.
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

// The context names issuer and subject because values such as "hash" and "keyid:always" are worked
// out from those certificates, not taken from the text. X509_add_ext stores a copy, so the
// extension is freed here.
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
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the encoded number needs no leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back leaves room for a client whose clock runs a little behind; the end is
  // two days ahead.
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

// BIO_get_mem_data only points into the BIO's own buffer, so the text is copied out before
// BIO_free.
std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// No cipher is given, so the key is written unencrypted and a reader needs no passphrase.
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

// The plain json type sorts object keys, so headers read this way go out in order of name, not in
// the order they were written.
FixtureReply fixture_reply_from_json(const nlohmann::ordered_json& j) { return FixtureReply::from_json(nlohmann::json(j)); }

// Headers become a list of [name, value] pairs rather than an object, so repeated names and their
// order survive.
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

// Offset 0 gives 'a', 25 gives 'z' and 26 gives 'a' again. The byte depends on the offset alone,
// so a client can check a body of any size, or a part of one, without a copy to compare with.
char generated_byte(uint64_t offset) { return static_cast<char>('a' + offset % 26); }

// The CA's private key lives only as long as this constructor, so nothing more can be signed
// later. The server's pair stays in memory as PEM, and only the CA certificate goes to a file, for
// clients that take a path.
TestCa::TestCa() {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "SorvaneBot Test CA", nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  cert_pem_ = cert_pem(server.get());
  key_pem_ = key_pem(server_key.get());

  // The process id keeps parallel test processes apart, and the counter keeps apart several CAs
  // within one process.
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

// Built on first use and kept until the process exits, when its file is removed. The language
// makes this initialisation run once even if several threads arrive together.
const TestCa& TestCa::shared() {
  static TestCa ca;
  return ca;
}

// With a repeated header, the first one received wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Exceptions are off, so a body that is not JSON gives a discarded value; callers can test it with
// is_discarded().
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
  // Replaces the list that text() set, so only one Content-Type goes out.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

FixtureReply FixtureReply::stalled() {
  FixtureReply r;
  r.action = Action::stall;
  return r;
}

WsFrame WsFrame::text(std::string data) { return WsFrame{Kind::text, std::move(data), 0}; }
WsFrame WsFrame::binary(std::string data) { return WsFrame{Kind::binary, std::move(data), 0}; }
WsFrame WsFrame::ping(std::string data) { return WsFrame{Kind::ping, std::move(data), 0}; }
WsFrame WsFrame::pong(std::string data) { return WsFrame{Kind::pong, std::move(data), 0}; }
// A code of 0 sends a close frame without a code, and the reason is then left out too: the writer
// copies it only beside a code other than 0.
WsFrame WsFrame::close(uint16_t code, std::string reason) { return WsFrame{Kind::close, std::move(reason), code}; }

bool operator==(const WsFrame& a, const WsFrame& b) {
  return a.kind == b.kind && a.data == b.data && a.close_code == b.close_code;
}

const char* kind_name(WsFrame::Kind kind) {
  switch (kind) {
    case WsFrame::Kind::text: return "text";
    case WsFrame::Kind::binary: return "binary";
    case WsFrame::Kind::ping: return "ping";
    case WsFrame::Kind::pong: return "pong";
    case WsFrame::Kind::close: return "close";
  }
  return "";
}

WsStep WsStep::send(WsFrame frame) {
  WsStep s;
  s.frame = std::move(frame);
  return s;
}

WsStep WsStep::pause(std::chrono::milliseconds delay) {
  WsStep s;
  s.action = Action::pause;
  s.delay = delay;
  return s;
}

// The count is a running total for the connection, with pings, pongs and closes included: after
// await(1), await(2) waits for one more frame.
WsStep WsStep::await(std::size_t count) {
  WsStep s;
  s.action = Action::await;
  s.count = count;
  return s;
}

WsStep WsStep::drop() {
  WsStep s;
  s.action = Action::drop;
  return s;
}

WsScript WsScript::refused(int status) {
  WsScript s;
  s.instead = FixtureReply::text("refused", status);
  return s;
}

WsScript WsScript::silent() {
  WsScript s;
  s.instead = FixtureReply::stalled();
  return s;
}

FixtureReply FixtureReply::closed() {
  FixtureReply r;
  r.action = Action::close;
  return r;
}

// Every key is optional. An action text other than the three tested below leaves the reply's
// default action in place, so a misspelt one raises no error.
FixtureReply FixtureReply::from_json(const nlohmann::json& j) {
  FixtureReply r = text(j.value("body", std::string()), j.value("status", 200));
  if (j.contains("headers")) {
    // Given headers replace the text/plain default rather than join it; an empty object therefore
    // leaves none.
    r.headers.clear();
    for (const auto& [name, value] : j["headers"].items()) r.headers.emplace_back(name, value.get<std::string>());
  }
  const std::string action = j.value("action", std::string("respond"));
  if (action == "stall") r.action = Action::stall;
  else if (action == "stall_body") r.action = Action::stall_body;
  else if (action == "close") r.action = Action::close;
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  // Carries bytes that JSON text cannot hold. When it decodes it takes the place of "body"; when
  // it does not, "body" stays.
  if (j.contains("body_base64")) {
    auto bytes = core::base64_decode(j["body_base64"].get<std::string>());
    if (bytes) r.body = std::move(*bytes);
  }
  r.piece_size = j.value("piece_size", std::size_t{0});
  r.piece_delay = std::chrono::milliseconds(j.value("piece_delay_ms", 0));
  // Unset and 0 differ: a generated size of 0 gives an empty body even when "body" has text.
  if (j.contains("generated_size")) r.generated_size = j["generated_size"].get<uint64_t>();
  r.chunked = j.value("chunked", false);
  return r;
}

// State shared by the accept thread, the connection threads and the test's own calls. `mutex`
// guards the queues, routes, recordings, counters, handles and connection list, while options, tls
// and port are set before the accept thread starts. Methods marked "under the lock" rely on the
// caller to hold it, since taking it again would deadlock.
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
  // When each client hung up, in wall-clock milliseconds since the epoch,
  // so that a test in another process can compare it with its own clock.
  std::vector<std::int64_t> hangup_times;

  // WebSocket paths and the ordered log.
  std::map<std::string, std::deque<WsScript>> ws_scripts;
  std::map<std::string, WsScript> ws_routes;
  std::vector<RecordedFrame> ws_received;
  std::vector<FixtureEvent> log;
  // ws_serial only grows and numbers connections from 1, ws_peak keeps the highest open count, and
  // ws_open_now goes up and down. reset() leaves all three alone.
  std::size_t ws_open_now = 0, ws_peak = 0, ws_serial = 0;
  // Open WebSocket connections, for ws_send and ws_drop from other threads.
  struct WsHandle {
    std::string path;
    asio::io_context* io = nullptr;
    int fd = -1;
    std::function<void(WsStep)> push;  // runs on `io`
    bool hung_up = false;              // no longer counted open (settle_hung_up)
    std::size_t read_ups = 0;          // under the lock; see read_up_sockets
  };
  std::list<std::shared_ptr<WsHandle>> ws_handles;

  // Under the lock, as a connection opens: one whose client has already
  // hung up (its end of stream waits in the kernel, however late this
  // connection's thread comes to read it) no longer counts as open. The
  // count then follows the order in which the clients closed and opened
  // their sockets, not the order in which the fixture's threads ran.
  void settle_hung_up() {
    // A connection's handle leaves this list before its socket is closed, so each descriptor here
    // still belongs to that connection.
    for (const auto& h : ws_handles) {
      if (h->hung_up || h->fd < 0) continue;
      // POLLRDHUP shows the client's end of stream without reading, so bytes still queued are left
      // for the connection's own loop.
      pollfd p{h->fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        // The flag stops one close from being counted twice, as serve_websocket() skips its own
        // decrement when it is set. If a client closes A and then opens B while A's thread lags,
        // the count goes 1, 0, 1 and the peak stays 1 instead of rising to 2.
        h->hung_up = true;
        --ws_open_now;
      }
    }
  }

  struct Conn {
    // Each connection has an event loop of its own: plain HTTP serving uses
    // blocking calls, a WebSocket session runs there asynchronously.
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
    // Set when the thread has finished serving, which tells the accept thread that joining it will
    // not block for long.
    std::atomic<bool> done{false};
  };
  // A list, because each thread holds a reference to its own element: adding or erasing others
  // does not move it, and neither does the splice in stop().
  std::list<Conn> conns;

  void start() {
    if (options.tls) {
      const TestCa& ca = options.ca ? *options.ca : TestCa::shared();
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(ca.server_cert_pem()));
      tls->use_private_key(asio::buffer(ca.server_key_pem()), ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which is read back after the bind; parallel tests
    // therefore do not collide.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] {
      for (;;) {
        auto conn_io = std::make_shared<asio::io_context>(1);
        auto socket = std::make_shared<tcp::socket>(*conn_io);
        boost::system::error_code ec;
        acceptor.accept(*socket, ec);
        // Taking the lock before looking at `stopping` closes a gap: a socket accepted just as
        // stop() begins is either already in `conns`, where stop() shuts it down, or is dropped
        // here.
        std::unique_lock lock(mutex);
        if (stopping) return;
        if (ec) continue;
        // Replies go out at once, whatever the client's acknowledgements.
        socket->set_option(tcp::no_delay(true), ec);
        // Join connections that have finished so threads do not pile up.
        for (auto it = conns.begin(); it != conns.end();) {
          if (it->done) {
            // Joining under the lock cannot deadlock, because `done` is set after the thread's
            // last use of the mutex.
            it->thread.join();
            it = conns.erase(it);
          } else {
            ++it;
          }
        }
        auto& c = conns.emplace_back();
        c.io = conn_io;
        c.socket = socket;
        c.thread = std::thread([this, socket, conn_io, &c] {
          if (tls) {
            ssl::stream<tcp::socket&> stream(*socket, *tls);
            boost::system::error_code hec;
            stream.handshake(ssl::stream_base::server, hec);
            // A client that rejects the certificate ends here, so its attempt leaves no recorded
            // request.
            if (!hec) serve(stream, *socket);
          } else {
            serve(*socket, *socket);
          }
          c.done = true;
        });
      }
    });
  }

  // May be called more than once: after the first call the flag is set and the rest is skipped, so
  // the destructor can follow an explicit stop.
  void stop() {
    std::list<Conn> to_join;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      // Wakes the threads asleep in pause() and the tests' waits; the shutdowns that follow end
      // the blocking accept and the socket reads, which no condition variable can reach.
      cv.notify_all();
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& c : conns) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
    }
    // Joined before `conns` is emptied, so no connection can be added after the list has been
    // taken.
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mutex);
      to_join.splice(to_join.end(), conns);
    }
    // Outside the lock, since the connection threads still need it on their way out.
    for (auto& c : to_join) c.thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  // Whether the client has closed its side of the connection.
  static bool hung_up(int fd) {
    // The timeout of 0 makes this a question, not a wait. Poll may report a hang-up or an error
    // without being asked, hence the wider test.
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
        hangup_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
        cv.notify_all();
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      // A socket event cannot wake a condition variable, so with a descriptor the wait is cut into
      // slices of 20 ms and the socket is looked at between them; a hang-up may thus be noted
      // about that much late. Without one, the whole remaining time is a single wait.
      const auto slice = fd >= 0 ? std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20))
                                 : end - now;
      cv.wait_for(lock, slice);
    }
  }
  // A year stands for "until the fixture stops or the client hangs up"; the result does not
  // matter, as callers end the connection afterwards.
  void hold(int fd = -1) { pause(std::chrono::hours(24 * 365), fd); }

  // A queued reply is used once, a route again and again. With two replies queued and a route set,
  // the first two requests get the queued ones and the third and later ones the route.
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
    // Called without the lock, so a handler may use the fixture's own methods, which take it, and
    // a slow one does not hold up other connections.
    if (options.handler) return options.handler(rec);
    return FixtureReply::text("not found: " + rec.path, 404);
  }

  template <class Stream>
  static bool write_all(Stream& stream, std::string_view data) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // The bytes of one reply, gathered so that a reply goes out in one write:
  // the head with the whole body, or with the first piece of a body sent in
  // pieces with pauses between them. A reply written in two parts would wait
  // for the client's delayed acknowledgement of the first.
  template <class Stream>
  struct Out {
    Stream& stream;
    std::string pending;
    void add(std::string_view data) { pending.append(data.data(), data.size()); }
    bool flush() {
      if (pending.empty()) return true;
      const bool ok = write_all(stream, pending);
      pending.clear();
      return ok;
    }
  };

  // Adds `n` body bytes from `offset` on, in pieces, chunked if asked; a
  // pause between pieces sends what is gathered first.
  template <class Stream>
  bool send_body(Out<Stream>& out, const FixtureReply& r, uint64_t offset, uint64_t n, bool& first) {
    // Without a piece size the body is cut into blocks of 65,536 bytes: 150,000 bytes go as
    // 65,536, 65,536 and 18,928.
    const std::size_t piece = r.piece_size ? r.piece_size : kBlock;
    uint64_t end = offset + n;
    while (offset < end) {
      // `first` belongs to the caller, so pauses fall between pieces and not before the first.
      // This pause gets no descriptor, so a client that hangs up during it is not counted among
      // the hang-ups.
      if (!first && r.piece_delay.count() > 0) {
        if (!out.flush() || !pause(r.piece_delay)) return false;
      }
      first = false;
      std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(piece, end - offset));
      if (r.chunked) {
        char size_line[32];
        // Chunk sizes are written in hexadecimal: a piece of 26 bytes is announced as 1a.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
        out.add(size_line);
      }
      if (r.generated_size) {
        const std::size_t at = out.pending.size();
        out.pending.resize(at + len);
        for (std::size_t i = 0; i < len; ++i) out.pending[at + i] = generated_byte(offset + i);
      } else {
        out.add(std::string_view(r.body).substr(static_cast<std::size_t>(offset), len));
      }
      if (r.chunked) out.add("\r\n");
      // Big bodies go out a few blocks at a time rather than whole.
      if (out.pending.size() >= 4 * kBlock && !out.flush()) return false;
      offset += len;
    }
    return true;
  }

  // Answers one request; false when the connection is to end.
  template <class Stream>
  bool reply(Stream& stream, tcp::socket& socket, const FixtureReply& r, bool keep_alive,
             bool head_only) {
    using Action = FixtureReply::Action;
    // Not even a status line is sent; the client sees the connection end where the answer should
    // begin.
    if (r.action == Action::close) {
      ::shutdown(socket.native_handle(), SHUT_RDWR);
      return false;
    }
    // The request has been read, but the client gets no byte until it gives up or the fixture
    // stops.
    if (r.action == Action::stall) {
      hold(socket.native_handle());
      return false;
    }
    if (r.delay.count() > 0 && !pause(r.delay, socket.native_handle())) return false;
    // A generated size, when set, takes precedence over the body text.
    const uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
    Out<Stream> out{stream, {}};
    out.pending = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    bool framed = false;
    for (const auto& [n, v] : r.headers) {
      // A script that sets its own framing header gets it sent as given, whether or not it agrees
      // with the body, and no second one is added.
      if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding")) framed = true;
      out.add(n + ": " + v + "\r\n");
    }
    if (!framed) {
      out.add(r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(size) + "\r\n");
    }
    if (!keep_alive) out.add("Connection: close\r\n");
    out.add("\r\n");
    // A HEAD answer carries the headers of the full reply, length included, but no body.
    if (head_only) return out.flush() && keep_alive;
    bool first = true;
    if (r.action == Action::stall_body) {
      // The head above announces the full size, yet only a part follows: without stall_after, a
      // body of 10 bytes stops after 5. The minimum keeps a larger stall_after within the body.
      uint64_t part = std::min(size, r.stall_after ? *r.stall_after : size / 2);
      if (send_body(out, r, 0, part, first)) out.flush();
      hold(socket.native_handle());
      return false;
    }
    if (!send_body(out, r, 0, size, first)) return false;
    // The empty chunk ends a chunked body. The stalled branch above returns without it, so its
    // client goes on waiting.
    if (r.chunked) out.add("0\r\n\r\n");
    return out.flush() && keep_alive;
  }

  template <class Stream>
  void serve(Stream& stream, tcp::socket& socket) {
    // One buffer serves the whole connection, because a read may already take in the start of the
    // next request. The parser handles a single message, so each turn makes a new one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Both limits lie above Beast's defaults, so that large uploads and long headers reach the
      // test instead of failing the read.
      parser.body_limit(512ull * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      boost::system::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // The path that queues and routes are keyed by leaves out the query: /a?x=1 gives /a.
      // Without a question mark find() gives npos, and substr() takes the whole target.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : req) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = std::move(req.body());
      const bool keep_alive = req.keep_alive();
      // Without a WebSocket script for its path, an upgrade request goes on below and is answered
      // as plain HTTP.
      if (beast::websocket::is_upgrade(req)) {
        if (auto script = websocket_script_for(rec.path)) {
          serve_upgrade(stream, socket, req, std::move(rec), std::move(*script));
          return;
        }
      }

      // Chosen before the recording, because the reply itself says whether its request is to be
      // recorded.
      FixtureReply r = answer_for(rec);
      if (r.record) {
        // Recorded before the reply is written, so a client that has its answer can count on
        // finding the request in requests().
        std::unique_lock lock(mutex);
        read_up_sockets(lock);
        log_request(rec);
        recorded.push_back(std::move(rec));
        cv.notify_all();
      }
      if (!reply(stream, socket, r, keep_alive, req.method() == bhttp::verb::head)) {
        // The socket object stays in `conns` until a later accept or stop() clears it away, so the
        // end of the stream is sent here; otherwise the client could wait for it.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }

  // --- WebSocket paths

  // Under the lock, before a request is logged: every open WebSocket
  // connection first reads what has already reached its socket, so a frame
  // that a client sent before the request comes first in the log, whichever
  // of the two connections' threads ran first. Bounded, for a client that
  // keeps a socket full.
  static constexpr std::chrono::seconds kReadUpBound{2};
  void read_up_sockets(std::unique_lock<std::mutex>& lock) {
    std::vector<std::pair<std::shared_ptr<WsHandle>, std::size_t>> waits;
    for (const auto& h : ws_handles) {
      // The copied pointer keeps the handle alive while the wait below gives up the lock.
      waits.emplace_back(h, h->read_ups + 1);
      asio::post(*h->io, [this, h] { read_up(h); });
    }
    if (waits.empty()) return;
    // The wait releases the lock, which read_up() needs to report back. A connection that has left
    // the list counts as done, because its loop has ended and will run nothing more.
    cv.wait_for(lock, kReadUpBound, [&] {
      return stopping || std::all_of(waits.begin(), waits.end(), [&](const auto& w) {
               return w.first->read_ups >= w.second ||
                      std::find(ws_handles.begin(), ws_handles.end(), w.first) == ws_handles.end();
             });
    });
  }

  // On the connection's loop: once no byte waits unread on its socket, all
  // that came before has been read and recorded (a read and its handler
  // run in one turn of the loop); until then the loop reads on.
  void read_up(const std::shared_ptr<WsHandle>& h) {
    int unread = 0;
    if (::ioctl(h->fd, FIONREAD, &unread) == 0 && unread > 0) {
      // Posting itself again lets the pending read take its turn first; looping here would block
      // the very loop that has to read the bytes.
      asio::post(*h->io, [this, h] { read_up(h); });
      return;
    }
    std::lock_guard lock(mutex);
    ++h->read_ups;
    cv.notify_all();
  }

  // Under the lock.
  void log_request(const RecordedRequest& rec) {
    FixtureEvent e;
    e.kind = FixtureEvent::Kind::request;
    e.path = rec.path;
    e.method = rec.method;
    log.push_back(std::move(e));
  }

  // Follows the order of answer_for(): a queued script once, then the route for each later
  // connection.
  std::optional<WsScript> websocket_script_for(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = ws_scripts.find(path);
    if (it != ws_scripts.end() && !it->second.empty()) {
      WsScript script = std::move(it->second.front());
      it->second.pop_front();
      return script;
    }
    auto route = ws_routes.find(path);
    if (route != ws_routes.end()) return route->second;
    return std::nullopt;
  }

  template <class Stream>
  void serve_upgrade(Stream& stream, tcp::socket& socket, bhttp::request<bhttp::string_body>& req,
                     RecordedRequest rec, WsScript script) {
    // Copied, because `rec` is moved into the recordings before the path is used again.
    const std::string path = rec.path;
    {
      std::unique_lock lock(mutex);
      read_up_sockets(lock);
      // Upgrades are recorded whether they are then accepted, refused or left without an answer.
      log_request(rec);
      recorded.push_back(std::move(rec));
      cv.notify_all();
    }
    if (script.instead) {
      boost::system::error_code ec;
      // With keep_alive false, reply() returns false on each of its paths, so the sending side is
      // shut down here whatever the action was.
      if (!reply(stream, socket, *script.instead, false, false)) socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    serve_websocket(stream, socket, req, path, std::move(script));
  }

  // Under the lock.
  void record_frame(const std::string& path, std::size_t number, WsFrame frame) {
    FixtureEvent e;
    e.kind = FixtureEvent::Kind::ws_frame;
    e.path = path;
    e.connection = number;
    e.frame = frame;
    log.push_back(std::move(e));
    // The frame is stored twice: in the list of frames, and in the log, where its place among
    // requests, opens and closes can be seen.
    ws_received.push_back(RecordedFrame{path, number, std::move(frame)});
    cv.notify_all();
  }

  // Under the lock.
  void log_ws(FixtureEvent::Kind kind, const std::string& path, std::size_t number) {
    FixtureEvent e;
    e.kind = kind;
    e.path = path;
    e.connection = number;
    // Kept with the event, so a test can read afterwards how many connections were open at that
    // moment.
    e.open = ws_open_now;
    log.push_back(std::move(e));
    cv.notify_all();
  }

  // One WebSocket connection after its upgrade request: accepts, then runs
  // three coroutines on the connection's own loop until the connection
  // ends: the reader (records and answers what comes in), the script and
  // the writer (the only one that writes, in the order steps were queued).
  template <class Stream>
  void serve_websocket(Stream& stream, tcp::socket& socket, bhttp::request<bhttp::string_body>& req,
                       const std::string& path, WsScript script) {
    namespace ws = beast::websocket;
    using boost::system::error_code;
    // The socket was built on the connection's own io_context, so its executor leads back to that
    // loop.
    auto& loop = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
    error_code ec;
    // Frames go out in several writes; Nagle would hold each back for an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    ws::stream<Stream&> w(stream);
    w.read_message_max(256u << 20);
    // Each message then goes out as a single frame, instead of being split by the write buffer's
    // size.
    w.auto_fragment(false);
    w.accept(req, ec);
    // A failed handshake returns before anything is registered, so it leaves no open or closed
    // event and uses up no connection number.
    if (ec) return;

    std::size_t number = 0;
    auto handle = std::make_shared<WsHandle>();
    // These locals are shared by the coroutines and callbacks without a lock: all of them run on
    // this connection's loop, in this one thread, and loop.run() returns before the locals go
    // away.
    std::deque<WsStep> outgoing;
    std::size_t received = 0;
    bool ended = false;
    asio::steady_timer out_wake(loop), in_wake(loop), pause_timer(loop);
    // The two wake timers stand in for condition variables: they are set never to expire, so a
    // wait on one ends when it is cancelled.
    constexpr auto kForever = asio::steady_timer::time_point::max();
    const int fd = socket.native_handle();

    // Cancelling ends the writer's wait, if it is waiting. A writer in the middle of a write finds
    // the step on its next turn.
    auto queue = [&](WsStep step) {
      outgoing.push_back(std::move(step));
      out_wake.cancel();
    };
    handle->path = path;
    handle->io = &loop;
    handle->fd = fd;
    // `push` refers to the locals above, so other threads must post it to `io` rather than call it
    // themselves.
    handle->push = queue;
    {
      std::lock_guard lock(mutex);
      // Numbering, counting and logging share one hold of the lock, so opens appear in the log in
      // the order of their numbers.
      number = ++ws_serial;
      settle_hung_up();
      ++ws_open_now;
      ws_peak = std::max(ws_peak, ws_open_now);
      ws_handles.push_back(handle);
      log_ws(FixtureEvent::Kind::ws_open, path, number);
    }
    // Recorded first, then counted: when a script's await step goes on, the frame is already in
    // the log.
    auto note = [&](WsFrame frame) {
      {
        std::lock_guard lock(mutex);
        record_frame(path, number, std::move(frame));
      }
      ++received;
      in_wake.cancel();
    };
    // Wakes each wait a coroutine may be in. They find `ended` set and return, which leaves the
    // loop without work, so run() can end.
    auto finish = [&] {
      ended = true;
      out_wake.cancel();
      in_wake.cancel();
      pause_timer.cancel();
    };
    // Beast calls this while a read is in progress and answers pings and closes by itself, so here
    // they are only recorded. For a close, the code and the reason are taken from w.reason().
    w.control_callback([&](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) note(WsFrame::ping(std::string(payload)));
      else if (kind == ws::frame_type::pong) note(WsFrame::pong(std::string(payload)));
      else note(WsFrame::close(static_cast<uint16_t>(w.reason().code), std::string(w.reason().reason.data(), w.reason().reason.size())));
    });

    auto reader = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      for (;;) {
        error_code rec;
        co_await w.async_read(buffer, asio::redirect_error(asio::use_awaitable, rec));
        // The client's close frame also arrives as an error, after the callback above has recorded
        // it; a lost connection takes the same way out.
        if (rec) break;
        WsFrame frame = w.got_text() ? WsFrame::text(beast::buffers_to_string(buffer.data()))
                                     : WsFrame::binary(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        note(frame);
        if (script.respond) {
          std::vector<WsFrame> answers;
          // An exception that left the coroutine would skip finish(), and the writer would wait
          // for ever. A callback that throws therefore just gives no answers to this frame.
          try {
            answers = script.respond(frame);
          } catch (...) {
          }
          for (auto& a : answers) queue(WsStep::send(std::move(a)));
        }
      }
      finish();
    };

    // As the only writer it keeps two writes from overlapping, which a Beast stream does not
    // allow, even when the script, the responder and ws_send() all queue at once.
    auto writer = [&]() -> asio::awaitable<void> {
      for (;;) {
        while (outgoing.empty() && !ended) {
          out_wake.expires_at(kForever);
          error_code ignored;
          co_await out_wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // Steps still queued when the session ends are given up.
        if (ended) break;
        WsStep step = std::move(outgoing.front());
        outgoing.pop_front();
        // Cuts the connection without a close frame. The reader's pending read then fails and
        // calls finish() for the others.
        if (step.action == WsStep::Action::drop) {
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
        const WsFrame& f = step.frame;
        error_code wec;
        auto token = asio::redirect_error(asio::use_awaitable, wec);
        ws::ping_data payload;
        if (f.kind == WsFrame::Kind::ping || f.kind == WsFrame::Kind::pong) {
          // A control frame holds at most 125 bytes, so a longer payload is cut: of 200 bytes, the
          // first 125 go out.
          payload.assign(f.data.data(), std::min<std::size_t>(f.data.size(), payload.max_size()));
        }
        switch (f.kind) {
          case WsFrame::Kind::text:
          case WsFrame::Kind::binary:
            w.text(f.kind == WsFrame::Kind::text);
            co_await w.async_write(asio::buffer(f.data), token);
            break;
          case WsFrame::Kind::ping:
            co_await w.async_ping(payload, token);
            break;
          case WsFrame::Kind::pong:
            co_await w.async_pong(payload, token);
            break;
          case WsFrame::Kind::close: {
            ws::close_reason reason;
            if (f.close_code != 0) {
              reason.code = f.close_code;
              // The code takes two of the 125 bytes, which leaves 123 for the reason.
              reason.reason.assign(f.data.data(), std::min<std::size_t>(f.data.size(), reason.reason.max_size()));
            }
            co_await w.async_close(reason, token);
            // Nothing may be sent after a close frame, so the writer ends here and later steps
            // stay unsent.
            co_return;
          }
        }
        // After a failed write the socket is shut down, so that the reader stops as well and ends
        // the session.
        if (wec) {
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
      }
    };

    auto runner = [&]() -> asio::awaitable<void> {
      for (auto& step : script.steps) {
        if (ended) co_return;
        error_code ignored;
        switch (step.action) {
          case WsStep::Action::send:
          case WsStep::Action::drop:
            // Only queued, not yet written: a pause that follows starts at once. A drop waits its
            // turn in the same queue, so frames scripted before it are written first.
            queue(step);
            break;
          case WsStep::Action::pause:
            pause_timer.expires_after(step.delay);
            // Ends early when finish() cancels the timer; the check at the top of the loop then
            // returns.
            co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            break;
          case WsStep::Action::await:
            // Each incoming frame ends the wait, so the count is tested again every time. If
            // enough frames came before this step, it passes at once, and `ended` frees it when no
            // more can come.
            while (received < step.count && !ended) {
              in_wake.expires_at(kForever);
              co_await in_wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            break;
        }
      }
    };

    asio::co_spawn(loop, reader(), asio::detached);
    asio::co_spawn(loop, writer(), asio::detached);
    asio::co_spawn(loop, runner(), asio::detached);
    // Holds this thread until all three coroutines are done. The session outlives its script:
    // after the last step, reader and writer go on until a close, a drop or an error.
    loop.run();
    {
      std::lock_guard lock(mutex);
      // Taken off the list under the lock, so push_to_open() and read_up_sockets() cannot post to
      // this loop any more.
      ws_handles.remove(handle);
      if (!handle->hung_up) --ws_open_now;
      log_ws(FixtureEvent::Kind::ws_closed, path, number);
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
  return impl_->hangup_times.size();
}

std::vector<std::int64_t> WebFixture::hangup_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hangup_times;
}

// True at once when the count has already been reached. It runs from the start of the fixture, as
// reset() does not clear the hang-ups.
bool WebFixture::wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->hangup_times.size() >= n; });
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

// One hold of the lock for the whole list, so no request can be answered while only part of it is
// queued.
void WebFixture::enqueue(const std::string& path, std::vector<FixtureReply> replies) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : replies) impl_->scripts[path].push_back(std::move(r));
}

// Replaces an earlier route for the path; replies still queued for it are used first.
void WebFixture::route(const std::string& path, FixtureReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

std::vector<RecordedRequest> WebFixture::requests() const { return impl_->snapshot(); }

// Moves out of the snapshot, which is a copy, so the recordings stay whole.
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

// Counts requests to all paths together, WebSocket upgrades included, but not those whose reply
// turns `record` off.
bool WebFixture::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

// Connections stay open and running scripts go on, so frames that arrive later are recorded into
// the emptied lists. The WebSocket counters and the hang-ups keep their values.
void WebFixture::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
  impl_->scripts.clear();
  impl_->routes.clear();
  impl_->ws_scripts.clear();
  impl_->ws_routes.clear();
  impl_->ws_received.clear();
  impl_->log.clear();
}

void WebFixture::ws_enqueue(const std::string& path, WsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_scripts[path].push_back(std::move(script));
}

void WebFixture::ws_route(const std::string& path, WsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes[path] = std::move(script);
}

namespace {

// A template, so that the private Impl need not be named.
template <class Impl>
void push_to_open(Impl& impl, const std::string& path, const WsStep& step) {
  // The lock keeps each handle listed, and so its loop alive, until the post is made. The step
  // then runs on that loop, the one place where `push` may touch the session's queue.
  std::lock_guard lock(impl.mutex);
  for (const auto& h : impl.ws_handles) {
    if (h->path == path) asio::post(*h->io, [h, step] { h->push(step); });
  }
}

}  // namespace

// Goes to each connection open on the path and returns before anything is written; with none open,
// nothing is sent or kept for later.
void WebFixture::ws_send(const std::string& path, WsFrame frame) {
  push_to_open(*impl_, path, WsStep::send(std::move(frame)));
}

// The drop joins the queue, so frames already waiting there are written before the connection is
// cut.
void WebFixture::ws_drop(const std::string& path) { push_to_open(*impl_, path, WsStep::drop()); }

std::vector<RecordedFrame> WebFixture::ws_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_received;
}

std::vector<RecordedFrame> WebFixture::ws_frames(std::string_view path) const {
  std::vector<RecordedFrame> out;
  for (auto& f : ws_frames()) {
    if (f.path == path) out.push_back(std::move(f));
  }
  return out;
}

bool WebFixture::wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ws_received.size() >= n; });
}

// A client that has just hung up may still be counted until its own thread ends or another
// WebSocket connection opens.
std::size_t WebFixture::ws_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_open_now;
}

std::size_t WebFixture::ws_peak_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_peak;
}

// Serial numbers start at 1 and are not reused, so the last one given is also the number accepted
// so far.
std::size_t WebFixture::ws_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_serial;
}

// Waits for exactly `n`, unlike the other waits, so it can also wait for the count to fall to 0. A
// count that is passed through quickly can be missed.
bool WebFixture::wait_for_ws_open(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ws_open_now == n; });
}

std::vector<FixtureEvent> WebFixture::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void WebFixture::stop() { impl_->stop(); }

}  // namespace testing_support
