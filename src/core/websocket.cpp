/*
 * Runs WebSocket client connections over plain TCP or TLS, keeping each connection's state on one
 * strand instead of behind a lock. Connecting parses the address, then resolves, connects and
 * upgrades under a single deadline before a Socket is handed out. Calls on a Socket, Reader or
 * Writer move to the strand unless the caller already runs there. Messages, control frames and the
 * end of the stream pass through one queue that receive() empties, while sends take turns on the
 * stream. The handles share an owner, and the connection is shut down when the last of them goes.
 */
#include <utility>

#include "core/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <variant>

#include "core/asio_runtime.h"
#include "core/http.h"
#include "core/text.h"

namespace core::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Plain = ws::stream<beast::tcp_stream>;
using Secure = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// The runtime threads live until the process ends and may still be freeing
// a connection's TLS state then; OpenSSL's own clean-up at exit() would free
// the library's globals under them (a corrupted heap at the end of a test
// program). Asked before main, ahead of any other use of OpenSSL (libcurl's
// included), so the clean-up is never registered; the process frees it all.
[[maybe_unused]] const bool kOpenSslStaysUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct Address {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Address> parse_address(std::string_view url) {
  Address a;
  const std::string lower = to_lower_ascii(url.substr(0, std::min<std::size_t>(url.size(), 6)));
  std::string_view rest;
  if (lower.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (lower.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else {
    return fail("the address must start with ws:// or wss://");
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user names in the address are not supported");
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:8080" gives the host "::1" and the port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in the host");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return fail("no host");
  const char* default_port = a.tls ? "443" : "80";
  if (port.empty()) {
    a.port = default_port;
  } else {
    auto n = parse_strict_int64(port);
    // The search for other characters turns down a sign, so "+80" is a bad port whatever the
    // number parser makes of it.
    if (!n || *n < 1 || *n > 65535 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("bad port " + std::string(port));
    }
    a.port = std::to_string(*n);
  }
  a.host_header = authority.starts_with('[') ? "[" + a.host + "]" : a.host;
  if (a.port != default_port) a.host_header += ":" + a.port;
  // A request target must begin with a slash, so "?x=1" becomes "/?x=1" and an empty one "/".
  a.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return a;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

const char* step_name(OpenError::Step step) {
  switch (step) {
    case OpenError::Step::address: return "address";
    case OpenError::Step::resolve: return "name lookup";
    case OpenError::Step::connect: return "connect";
    case OpenError::Step::tls: return "TLS handshake";
    case OpenError::Step::upgrade: return "upgrade";
  }
  return "";
}

// The kernel takes idle and interval in seconds. With idle 60, interval 10 and 3 probes, a silent
// peer is given up after about 60 + 3 × 10 = 90 seconds.
void set_keepalive(tcp::socket& socket, const Keepalive& k) {
  const int fd = socket.native_handle();
  int on = 1, idle = static_cast<int>(k.idle.count()), interval = static_cast<int>(k.interval.count()),
      probes = k.probes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// A truncated stream is a TLS peer that closed the TCP connection without the TLS closing message;
// it counts as an ended stream like a plain end of file.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// For timers used as a condition to wait on: they never expire by themselves, and cancel() is the
// wake-up.
constexpr auto kForever = asio::steady_timer::time_point::max();

}  // namespace

// The connection and everything about it; lives on its strand.
struct Socket::Impl : std::enable_shared_from_this<Impl> {
  // The resolver and the timers are built on the strand, so their handlers run there. Members are
  // initialised in the order of their declaration, so strand must stay declared ahead of them.
  explicit Impl(Options o) : options(std::move(o)), strand(asio::make_strand(core::io_context())), resolver(strand),
                             wake(strand), uncork(strand) {}

  Options options;
  Strand strand;
  tcp::resolver resolver;
  // Filled only for wss. Declared before stream, so it is destroyed after the TLS stream that was
  // built from it.
  std::optional<asio::ssl::context> tls;
  // Empty until the name lookup has succeeded, as the address decides which kind is made.
  std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Secure>> stream;
  int status = 0;
  // The first two record why an opening was broken off, since the aborted operation's own error
  // does not tell. Once opened is set, a late timeout or cancel leaves the connection alone.
  bool timed_out = false, cancelled = false, shut = false, opened = false;

  // Reading: one message read in flight at most; control frames and the
  // read's outcome queue up in `pending` and wake the waiting receive.
  beast::flat_buffer buffer;
  // reading: a read is in flight. receiving: a coroutine is inside receive(). finished: the
  // stream's end was recorded, and no read starts again. closing: our close has begun and does the
  // reading itself.
  bool reading = false, receiving = false, finished = false, closing = false;
  std::deque<Received> pending;
  asio::steady_timer wake;

  // Writing: one write on the stream at a time; later senders wait their
  // turn in order.
  bool writing = false;
  // One timer for each waiting sender, oldest first; cancelling it gives that sender its turn.
  std::deque<std::shared_ptr<asio::steady_timer>> turns;

  // A message sent while more input waits unread on the socket (a burst) is
  // held there, corked, so the answers the caller is about to give that
  // input go out in as few segments as fit: a send each otherwise costs a
  // segment's whole trip. Uncorked by the first send made with no input
  // waiting, at a close, or options.send_gather after corking. Input is still read
  // only as the caller asks, so a close behind a message is seen after the
  // answer to it.
  bool corked = false;
  asio::steady_timer uncork;

  // Counts the bytes still in the kernel's socket buffer, not those the TLS or WebSocket layer has
  // already taken in. A failed query counts as nothing waiting.
  bool input_waiting() {
    int unread = 0;
    with_stream([&](auto& s) {
      if (::ioctl(beast::get_lowest_layer(s).socket().native_handle(), FIONREAD, &unread) != 0) unread = 0;
    });
    return unread > 0;
  }

  void set_cork(bool on) {
    // Corking again during a burst does not restart the timer, so held data waits at most
    // send_gather from the first corking, however long the burst goes on.
    if (on == corked) return;
    corked = on;
    with_stream([&](auto& s) {
      const int value = on ? 1 : 0;
      (void)::setsockopt(beast::get_lowest_layer(s).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
                         sizeof value);
    });
    if (!on) {
      // Stops the timer of this corking, which would otherwise cut a later one short.
      uncork.cancel();
      return;
    }
    uncork.expires_after(options.send_gather);
    uncork.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
      if (!ec) self->set_cork(false);
    }));
  }

  // Does nothing while no stream exists, so callers such as close_now() need no check during the
  // name lookup.
  template <class F>
  void with_stream(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<Plain>>(&stream)) f(**p);
    else if (auto* s = std::get_if<std::unique_ptr<Secure>>(&stream)) f(**s);
  }

  // Ends whatever is in flight; on the strand.
  void close_now() {
    // Closing the lowest layer makes pending operations complete with an error, which resumes the
    // coroutines waiting on them. No closing frame is sent.
    resolver.cancel();
    uncork.cancel();
    with_stream([](auto& s) { beast::get_lowest_layer(s).close(); });
  }

  void shutdown() {
    // Posted because a caller may be on any thread, the last handle's destructor included. The
    // captured pointer keeps the connection alive until the handler has run, and shut is set first
    // so the errors that follow are reported as a shutdown.
    asio::post(strand, [self = shared_from_this()] {
      self->shut = true;
      self->close_now();
    });
  }

  // --- Opening

  std::unexpected<OpenError> open_error(OpenError::Step step, const std::string& what, const error_code& ec) {
    OpenError e{step, false, false, ""};
    // The flags come before the error code: after close_now() the code only says that an operation
    // was aborted. A cancel wins when both flags are set.
    if (cancelled) {
      e.cancelled = true;
      e.text = "cancelled";
    } else if (timed_out || ec == beast::error::timeout) {
      e.timed_out = true;
      e.text = "timed out after " + std::to_string(options.open_timeout.count()) + " ms (" + step_name(step) + ")";
    } else {
      e.text = what + ": " + ec.message();
    }
    return std::unexpected(std::move(e));
  }

  Awaitable<std::expected<void, OpenError>> open(std::string url, CancelToken cancel) {
    auto address = parse_address(url);
    if (!address) co_return std::unexpected(OpenError{OpenError::Step::address, false, false,
                                                      "invalid WebSocket address: " + address.error()});
    const Address& a = *address;
    // One deadline covers all steps: with a limit of 10,000 ms and a lookup that took 4,000, the
    // connect, TLS and upgrade share the remaining 6,000.
    const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
    // The lookup has no time limit of its own, so this timer cancels it. The later steps also run
    // under the stream's own expiry.
    asio::steady_timer limit(strand, deadline);
    // Either may already be queued when the opening succeeds; then it must
    // leave the open socket alone.
    limit.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->opened) return;
      self->timed_out = true;
      self->close_now();
    });
    auto stop = cancel.on_cancel([self = shared_from_this()] {
      // The callback may run outside the strand, so it only posts; the flags and the stream are
      // touched on the strand alone.
      asio::post(self->strand, [self] {
        if (self->opened) return;
        self->cancelled = true;
        self->close_now();
      });
    });
    error_code ec;
    // Each step writes its outcome into ec instead of throwing, so ec must be looked at before the
    // next await overwrites it.
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    auto endpoints = co_await resolver.async_resolve(a.host, a.port, token);
    // The flags are checked besides ec because a lookup may succeed just as the timeout or the
    // cancel is handled. There is no stream to close yet, so without the check the connect would
    // go ahead.
    if (ec || timed_out || cancelled) co_return open_error(OpenError::Step::resolve, "cannot resolve " + a.host, ec);

    if (a.tls) {
      tls.emplace(asio::ssl::context::tls_client);
      // A given CA file is used instead of the system's certificates, not in addition to them.
      if (options.ca_file) tls->load_verify_file(*options.ca_file, ec);
      else tls->set_default_verify_paths(ec);
      if (ec) co_return open_error(OpenError::Step::tls, "cannot load the CA certificates", ec);
      // Makes the handshake fail on a certificate that does not lead to a loaded CA.
      tls->set_verify_mode(asio::ssl::verify_peer);
      stream = std::make_unique<Secure>(strand, *tls);
    } else {
      stream = std::make_unique<Plain>(strand);
    }

    std::unexpected<OpenError> failed{OpenError{}};
    bool ok = false;
    // Generic because the plain and the TLS stream are different types. It captures locals by
    // reference, which holds because open() awaits it before they go; the outcome comes back
    // through ok and failed.
    auto run = [&](auto& s) -> Awaitable<void> {
      auto& lowest = beast::get_lowest_layer(s);
      lowest.expires_at(deadline);
      co_await lowest.async_connect(endpoints, token);
      if (ec || timed_out || cancelled) {
        failed = open_error(OpenError::Step::connect, "cannot connect to " + a.host + ":" + a.port, ec);
        co_return;
      }
      error_code ignored;
      // Small messages leave at once instead of waiting for earlier ones to be acknowledged;
      // holding data back is left to the cork. A failure costs only delay, so it is ignored.
      lowest.socket().set_option(tcp::no_delay(true), ignored);
      if (options.keepalive) set_keepalive(lowest.socket(), *options.keepalive);
      if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Secure>) {
        auto& layer = s.next_layer();
        // The server name extension carries DNS names only, so it is left out for an address
        // literal.
        if (!is_ip_address(a.host)) SSL_set_tlsext_host_name(layer.native_handle(), a.host.c_str());
        // Checks that the certificate was issued for this host; the chain check alone would accept
        // a valid certificate of any other host.
        layer.set_verify_callback(asio::ssl::host_name_verification(a.host));
        lowest.expires_at(deadline);
        co_await layer.async_handshake(asio::ssl::stream_base::client, token);
        if (ec || timed_out || cancelled) {
          failed = open_error(OpenError::Step::tls, "TLS handshake failed", ec);
          co_return;
        }
      }
      // A longer message fails the read, which ends the connection for receive().
      s.read_message_max(options.max_message);
      // Each message goes out as a single frame.
      s.auto_fragment(false);
      // A client masks what it sends, through this buffer: one write a piece.
      s.write_buffer_bytes(64 * 1024);
      lowest.expires_at(deadline);
      ws::response_type answer;
      co_await s.async_handshake(answer, a.host_header, a.target, token);
      status = answer.result_int();
      // The server answered, but not with a switch to WebSocket, for example with 403. The status
      // is named in the error, as it tells more than the error code.
      if (ec == ws::error::upgrade_declined && !timed_out && !cancelled) {
        failed = std::unexpected(OpenError{OpenError::Step::upgrade, false, false,
                                           "upgrade refused: " + core::http::status_text(status)});
        co_return;
      }
      if (ec || timed_out || cancelled) {
        failed = open_error(OpenError::Step::upgrade, "upgrade failed", ec);
        co_return;
      }
      // Without this the opening's deadline would stay in force and break the open connection when
      // it passed.
      lowest.expires_never();
      // Captures the bare pointer: the stream belongs to this object, so a shared pointer stored
      // in it would be a cycle that never frees either. Beast answers pings by itself; the entries
      // only report them.
      s.control_callback([this](ws::frame_type kind, beast::string_view payload) {
        // A close frame is answered when the read it ends completes.
        if (kind == ws::frame_type::close) return;
        pending.push_back(Received{kind == ws::frame_type::ping ? Received::Kind::ping : Received::Kind::pong,
                                   std::string(payload), 0});
        wake.cancel();
      });
      ok = true;
    };
    if (auto* p = std::get_if<std::unique_ptr<Plain>>(&stream)) co_await run(**p);
    else co_await run(*std::get<std::unique_ptr<Secure>>(stream));
    // Set before the timer is cancelled and with no await between, so a timeout or cancel handler
    // already queued finds it set.
    opened = ok;
    limit.cancel();
    if (!ok) co_return failed;
    co_return std::expected<void, OpenError>{};
  }

  // --- Receiving

  void on_read(const error_code& ec, bool text) {
    reading = false;
    // Our close took the read over; the close tells how the stream ended.
    if (closing && ec == asio::error::operation_aborted) return;
    Received r;
    if (!ec) {
      r.kind = text ? Received::Kind::text : Received::Kind::binary;
      r.data = beast::buffers_to_string(buffer.data());
      // The next read appends to the buffer, so a message left in it would reappear at the front
      // of the following one.
      buffer.consume(buffer.size());
    } else {
      // Whichever way the stream ended, exactly one last entry is queued below.
      finished = true;
      if (ec == ws::error::closed) {
        r.kind = Received::Kind::close;
        with_stream([&](auto& s) {
          r.close_code = static_cast<uint16_t>(s.reason().code);
          r.data = std::string(s.reason().reason.data(), s.reason().reason.size());
        });
      } else if (shut) {
        r = Received{Received::Kind::error, "the connection was shut down", 0};
      } else if (is_end_of_stream(ec)) {
        r.kind = Received::Kind::ended;
      } else {
        r = Received{Received::Kind::error, ec.message(), 0};
      }
    }
    pending.push_back(std::move(r));
    wake.cancel();
  }

  void start_read() {
    // The stream allows one read at a time. receive() calls this on each pass, for instance after
    // a ping woke it while the read still runs.
    if (reading || finished || closing) return;
    reading = true;
    with_stream([&](auto& s) {
      // The handler's pointer keeps the buffer and the stream alive until the read completes, even
      // when nobody waits in receive() any more.
      s.async_read(buffer, asio::bind_executor(strand, [self = shared_from_this(), &s](error_code ec, std::size_t) {
                     self->on_read(ec, s.got_text());
                   }));
    });
  }

  Awaitable<std::optional<Received>> receive(CancelToken interrupt) {
    // Two receivers would share one wake timer and compete for the same entries, so the second is
    // refused and the first goes on undisturbed.
    if (receiving) co_return Received{Received::Kind::error, "another receive is already waiting", 0};
    receiving = true;
    auto wake_up = interrupt.on_cancel([self = shared_from_this()] {
      asio::post(self->strand, [self] { self->wake.cancel(); });
    });
    std::optional<Received> out;
    for (;;) {
      // Looked at before the end and the interrupt, so whatever was queued is still delivered.
      // After the stream's last entry has been taken, each further call answers a default Received
      // at once.
      if (!pending.empty()) {
        out = std::move(pending.front());
        pending.pop_front();
        break;
      }
      if (finished) {
        out = Received{};
        break;
      }
      // An interrupt answers none but leaves the read running; its message is queued and goes to
      // the next receive(). A cancel arriving after this check is posted to the strand, so it runs
      // once the wait below has begun and ends it.
      if (interrupt.cancelled()) break;
      start_read();
      // The wait ends by cancel() only, and its error says nothing more; the loop looks at the
      // state again.
      wake.expires_at(kForever);
      error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    receiving = false;
    co_return out;
  }

  // --- Sending

  template <class S>
  Awaitable<error_code> write_on(S& s, Received::Kind kind, const std::string& data, uint16_t code) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    switch (kind) {
      case Received::Kind::text:
      case Received::Kind::binary:
        // The text or binary mode stays set on the stream, so it is chosen anew for each message.
        s.text(kind == Received::Kind::text);
        co_await s.async_write(asio::buffer(data), token);
        break;
      case Received::Kind::ping:
      case Received::Kind::pong: {
        ws::ping_data payload;
        payload.assign(data.data(), data.size());
        if (kind == Received::Kind::ping) co_await s.async_ping(payload, token);
        else co_await s.async_pong(payload, token);
        break;
      }
      case Received::Kind::close: {
        // Bounds the whole closing exchange: a peer that never answers the close frame would
        // otherwise keep this waiting.
        beast::get_lowest_layer(s).expires_after(options.close_timeout);
        ws::close_reason reason;
        // Code 0 sends a close frame without a code, and a reason given with it is left out.
        if (code != 0) {
          reason.code = code;
          reason.reason.assign(data.data(), data.size());
        }
        // Set before the await, because the aborted read's handler may run during it and must find
        // the flag.
        closing = true;
        co_await s.async_close(reason, token);
        // A read that ended first has already queued the stream's last entry; otherwise the
        // closing's outcome becomes that entry and wakes the receiver.
        if (!finished) {
          finished = true;
          if (ec) {
            pending.push_back(Received{Received::Kind::error, ec.message(), 0});
          } else {
            pending.push_back(Received{Received::Kind::close,
                                       std::string(s.reason().reason.data(), s.reason().reason.size()),
                                       static_cast<uint16_t>(s.reason().code)});
          }
          wake.cancel();
        }
        break;
      }
      default:
        break;
    }
    co_return ec;
  }

  Awaitable<Status> send(Received::Kind kind, std::string data, uint16_t code = 0) {
    // Control frames hold at most 125 bytes. These checks come before the turn is taken, so
    // returning here leaves the queue of senders untouched.
    if ((kind == Received::Kind::ping || kind == Received::Kind::pong) && data.size() > 125) {
      co_return fail("a ping or pong payload holds at most 125 bytes");
    }
    // The close code takes 2 of the 125 bytes, which leaves 123 for the reason.
    if (kind == Received::Kind::close && data.size() > 123) co_return fail("a close reason holds at most 123 bytes");
    // A woken sender finds writing still set by the one before it, so a newcomer cannot slip in
    // between the two.
    if (writing) {
      auto turn = std::make_shared<asio::steady_timer>(strand, kForever);
      turns.push_back(turn);
      error_code ignored;
      co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    } else {
      writing = true;
    }
    // Asked only once the turn has come, as input may have arrived or been read while this sender
    // waited.
    const bool burst = kind != Received::Kind::close && !closing && !finished && input_waiting();
    // What was held goes out ahead of the close frame, and the frame itself is not delayed.
    if (kind == Received::Kind::close) set_cork(false);
    else if (burst) set_cork(true);
    error_code ec;
    // The connection may have been shut down during the wait for the turn.
    if (shut) {
      ec = asio::error::operation_aborted;
    } else if (auto* p = std::get_if<std::unique_ptr<Plain>>(&stream)) {
      ec = co_await write_on(**p, kind, data, code);
    } else if (auto* s = std::get_if<std::unique_ptr<Secure>>(&stream)) {
      ec = co_await write_on(**s, kind, data, code);
    }
    // The burst's last answer takes what was held along.
    if (corked && !burst) set_cork(false);
    // The turn passes to the next sender still waiting.
    if (turns.empty()) {
      writing = false;
    } else {
      turns.front()->cancel();
      turns.pop_front();
    }
    if (!ec) co_return Status{};
    // After a shutdown the error code only says that the operation was aborted, so the cause is
    // named instead.
    if (shut) co_return fail("the connection was shut down");
    co_return fail(ec.message());
  }
};

// Counts the handles apart from Impl: a read in flight holds Impl itself, so Impl's own count
// would not reach zero while the connection is idle.
struct Socket::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner() { impl->shutdown(); }
  std::shared_ptr<Impl> impl;
};

namespace {

// Null for a moved-from or split socket, which the functions below report as not open.
std::shared_ptr<Socket::Impl> impl_of(const std::shared_ptr<Socket::Owner>& owner) {
  return owner ? owner->impl : nullptr;
}

asio::any_io_executor executor_of(const std::shared_ptr<Socket::Owner>& owner) {
  if (owner) return owner->impl->strand;
  return core::io_context().get_executor();
}

// Whether a coroutine of this executor runs on the socket's strand. Being
// inside one of the strand's handlers is not enough: a coroutine of another
// executor may be resumed there.
bool is_strand_of(const asio::any_io_executor& ex, const Socket::Impl& impl) {
  // target() gives null when the executor is of another type, so a foreign coroutine is not taken
  // for one of the strand.
  const Strand* strand = ex.target<Strand>();
  return strand && *strand == impl.strand;
}

// The pointer is taken by value, so the coroutine's frame keeps the connection's state alive even
// when the handle is destroyed during the wait.
Awaitable<std::optional<Received>> receive_on(std::shared_ptr<Socket::Impl> impl, CancelToken interrupt) {
  if (!impl) co_return Received{Received::Kind::error, "the socket is not open", 0};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (is_strand_of(ex, *impl)) co_return co_await impl->receive(std::move(interrupt));
  // Runs the receive on the strand and resumes the caller on its own executor.
  co_return co_await asio::co_spawn(impl->strand, impl->receive(std::move(interrupt)), asio::use_awaitable);
}

Awaitable<Status> send_on(std::shared_ptr<Socket::Impl> impl, Received::Kind kind, std::string data,
                          uint16_t code = 0) {
  if (!impl) co_return fail("the socket is not open");
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A caller on the strand skips the extra spawn, so its send begins without going through the
  // strand's queue.
  if (is_strand_of(ex, *impl)) co_return co_await impl->send(kind, std::move(data), code);
  co_return co_await asio::co_spawn(impl->strand, impl->send(kind, std::move(data), code), asio::use_awaitable);
}

}  // namespace

Awaitable<std::expected<Socket, OpenError>> Socket::connect(std::string url, Options options, CancelToken cancel) {
  auto impl = std::make_shared<Impl>(std::move(options));
  auto opened = co_await asio::co_spawn(impl->strand, impl->open(std::move(url), std::move(cancel)),
                                        asio::use_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The owner is made only for an open connection; after a failure Impl goes with its last
  // reference.
  co_return Socket(std::make_shared<Owner>(std::move(impl)));
}

Socket::~Socket() = default;

// 0 as well once the socket was moved from or split.
int Socket::upgrade_status() const { return owner_ ? owner_->impl->status : 0; }

std::string Socket::upgrade_status_text() const { return core::http::status_text(upgrade_status()); }

asio::any_io_executor Socket::executor() const { return executor_of(owner_); }

Awaitable<std::optional<Received>> Socket::receive(CancelToken interrupt) {
  return receive_on(impl_of(owner_), std::move(interrupt));
}
Awaitable<Status> Socket::send_text(std::string text) {
  return send_on(impl_of(owner_), Received::Kind::text, std::move(text));
}
Awaitable<Status> Socket::send_binary(std::string bytes) {
  return send_on(impl_of(owner_), Received::Kind::binary, std::move(bytes));
}
Awaitable<Status> Socket::send_ping(std::string payload) {
  return send_on(impl_of(owner_), Received::Kind::ping, std::move(payload));
}
Awaitable<Status> Socket::send_pong(std::string payload) {
  return send_on(impl_of(owner_), Received::Kind::pong, std::move(payload));
}
// Takes its turn like any send, so the close frame follows the messages sent before it.
Awaitable<Status> Socket::close(uint16_t code, std::string reason) {
  return send_on(impl_of(owner_), Received::Kind::close, std::move(reason), code);
}
void Socket::shutdown() const {
  if (owner_) owner_->impl->shutdown();
}

std::pair<Reader, Writer> Socket::split() && {
  // Leaves this socket not open. The two halves hold the same owner, so the connection lives until
  // both are gone.
  auto owner = std::move(owner_);
  return {Reader(owner), Writer(owner)};
}

Awaitable<std::optional<Received>> Reader::receive(CancelToken interrupt) {
  return receive_on(impl_of(owner_), std::move(interrupt));
}
// Ends both directions: a send waiting in the Writer fails as well.
void Reader::shutdown() const {
  if (owner_) owner_->impl->shutdown();
}
asio::any_io_executor Reader::executor() const { return executor_of(owner_); }

Awaitable<Status> Writer::send_text(std::string text) {
  return send_on(impl_of(owner_), Received::Kind::text, std::move(text));
}
Awaitable<Status> Writer::send_binary(std::string bytes) {
  return send_on(impl_of(owner_), Received::Kind::binary, std::move(bytes));
}
Awaitable<Status> Writer::send_ping(std::string payload) {
  return send_on(impl_of(owner_), Received::Kind::ping, std::move(payload));
}
Awaitable<Status> Writer::send_pong(std::string payload) {
  return send_on(impl_of(owner_), Received::Kind::pong, std::move(payload));
}
// The outcome also reaches a Reader waiting in receive(), as the stream's last entry.
Awaitable<Status> Writer::close(uint16_t code, std::string reason) {
  return send_on(impl_of(owner_), Received::Kind::close, std::move(reason), code);
}
void Writer::shutdown() const {
  if (owner_) owner_->impl->shutdown();
}

}  // namespace core::websocket
