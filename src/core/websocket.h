#pragma once
// The program's one WebSocket client, on the shared runtime.
//
// Socket::connect opens a ws:// or wss:// address: name lookup, TCP connect,
// TLS (verified against the system's CA store, or only against the options'
// CA file, with the host name sent for SNI and checked in the certificate)
// and the upgrade, all within one opening limit. The open socket reads and
// writes whole messages: text, binary, ping, pong and close. Each send is
// written to the socket before it completes; one made while more input
// waits unread (a burst) may stay in the socket for Options::send_gather at
// most, so a burst's answers leave together rather than a network segment
// each.
//
// Receiving tells apart a close frame from the peer, the end of the stream
// without one (the peer went away) and a receive error (reset, keepalive
// gave up, message above the cap, protocol fault). Pings are answered by the
// library on its own and still handed to the reader, who may answer again.
//
// Thread rules: every operation is a coroutine for the shared runtime
// (core::io_context()) and never blocks a thread; a socket's state lives on
// a strand of its own, so one task may receive while others send. At most
// one receive may wait at a time; sends from several tasks go out one after
// another, in the order they were asked. shutdown() may be called from any
// thread. Socket, Reader and Writer are handles on one connection: it is
// closed (without a close frame) when the last of them is gone.
//
// This header brings only Asio's awaitable; Beast and OpenSSL stay in the
// .cpp file.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/result.h"

namespace core::websocket {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// The largest message accepted by default; a larger one is a receive error.
inline constexpr std::size_t kMaxMessage = 16u << 20;

// TCP keepalive: after `idle` without traffic, `probes` probes `interval`
// apart; a peer that answers none of them ends the socket in a receive
// error instead of leaving it looking alive.
struct Keepalive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};

struct Options {
  // Name lookup, connect, TLS and the upgrade together.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  // Set: TLS peers are verified against the CA certificates in this PEM
  // file only, instead of the system's store (as core::http's ca_file).
  std::optional<std::string> ca_file;
  // Absent: no keepalive probes.
  std::optional<Keepalive> keepalive = Keepalive{};
  std::size_t max_message = kMaxMessage;
  // How long close() waits for the peer to answer the close frame.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // How long a send made while input waits unread may stay in the socket
  // to leave with the next ones.
  std::chrono::milliseconds send_gather{1};
};

// Why an opening failed: the step it was at, and a text that says it all
// ("cannot connect to 127.0.0.1:9: Connection refused", "TLS handshake
// failed: ...", "upgrade refused: 403 Forbidden", "timed out after 30000 ms
// (upgrade)").
struct OpenError {
  enum class Step { address, resolve, connect, tls, upgrade };
  Step step = Step::address;
  bool timed_out = false;
  bool cancelled = false;
  std::string text;
};

struct Received {
  enum class Kind {
    text,
    binary,
    ping,
    pong,
    close,  // the peer's close frame; the closing handshake is done
    ended,  // the stream ended without a close frame
    error,  // a receive error; `data` says which
  };
  Kind kind = Kind::ended;
  // The message or control payload; close: the reason; error: its text.
  std::string data;
  // close: the code, 0 when the frame carried none.
  uint16_t close_code = 0;
};

class Reader;
class Writer;

class Socket {
 public:
  // Opens the connection. Cancelling `cancel` ends the attempt at once.
  static Awaitable<std::expected<Socket, OpenError>> connect(std::string url, Options options = {},
                                                             CancelToken cancel = {});

  // An empty socket: every operation fails.
  Socket() = default;
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  ~Socket();

  // The upgrade answer's status: 101 and "101 Switching Protocols".
  int upgrade_status() const;
  std::string upgrade_status_text() const;

  // The next message. After a close, the end of the stream or an error, every
  // further receive answers `ended`. Answers nullopt when `interrupt` fires
  // first; what was on its way is then kept for the next receive, so a
  // reader may wait in slices.
  Awaitable<std::optional<Received>> receive(CancelToken interrupt = {});

  Awaitable<Status> send_text(std::string text);
  Awaitable<Status> send_binary(std::string bytes);
  // Payloads of at most 125 bytes.
  Awaitable<Status> send_ping(std::string payload = {});
  Awaitable<Status> send_pong(std::string payload = {});
  // Sends a close frame (code 0: one without payload) and waits, at most
  // the options' close_timeout, for the peer's answer; the socket is closed
  // either way. The next receive (or the one waiting) then answers the
  // peer's close, or the error that ended the wait.
  Awaitable<Status> close(uint16_t code = 1000, std::string reason = {});

  // Closes the socket at once, without a close frame: waiting and later
  // operations fail. Any thread; idempotent.
  void shutdown() const;

  // The socket's strand. Tasks spawned on it reach the socket without a hop
  // to another runtime thread; on a runtime of several threads each hop is
  // a wake-up, which costs more than the work of a small message.
  boost::asio::any_io_executor executor() const;

  // The two halves, for a reading task and a writing task. The Socket is
  // left empty.
  std::pair<Reader, Writer> split() &&;

  struct Impl;
  struct Owner;

 private:
  explicit Socket(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

class Reader {
 public:
  Awaitable<std::optional<Received>> receive(CancelToken interrupt = {});
  void shutdown() const;
  // As Socket::executor.
  boost::asio::any_io_executor executor() const;

 private:
  friend class Socket;
  explicit Reader(std::shared_ptr<Socket::Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Socket::Owner> owner_;
};

class Writer {
 public:
  Awaitable<Status> send_text(std::string text);
  Awaitable<Status> send_binary(std::string bytes);
  Awaitable<Status> send_ping(std::string payload = {});
  Awaitable<Status> send_pong(std::string payload = {});
  Awaitable<Status> close(uint16_t code = 1000, std::string reason = {});
  void shutdown() const;

 private:
  friend class Socket;
  explicit Writer(std::shared_ptr<Socket::Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Socket::Owner> owner_;
};

}  // namespace core::websocket
