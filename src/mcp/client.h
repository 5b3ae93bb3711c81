#pragma once
// One connection to one MCP server: McpClient over a child's standard
// streams, McpHttpClient over HTTP POST, McpClientKind holding either.
//
// The manager's lock makes sure only one thread at a time sends through a
// client. Each keeps the tool, resource and prompt lists that the manager
// fetched at its start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "mcp/records.h"

namespace mcp {

// The pipes of a running stdio server. The child's standard error is
// drained by the implementation so that it can never stall; the first bytes
// of it are kept when the spawn asked for them.
class StdioChannel {
 public:
  virtual ~StdioChannel() = default;
  // Writes the text and one "\n"; the error is the system's text. Called
  // by one thread at a time, also while the reader waits in read_line.
  virtual Status write_line(std::string_view text) = 0;
  // The next line of standard output, waiting at most `limit` for it.
  // Called by one thread at a time (the client's reader).
  struct Read {
    enum class Status { line, end, timed_out, failed };
    Status status = Status::end;
    std::string text;  // the line without "\n", or the error
  };
  virtual Read read_line(std::chrono::milliseconds limit) = 0;
  // Closes the child's standard input.
  virtual void close_input() = 0;
  // How the child ended, when it has; never waits.
  virtual std::optional<core::process::ExitStatus> exited() = 0;
  // What standard error has brought so far, up to the kept bytes.
  virtual std::string error_output() = 0;
  // Ends the child: standard input closed, then its process group signalled
  // with SIGTERM and SIGKILL, and reaped. Safe to call twice.
  virtual void stop() = 0;
  // The same without the grace waits before each signal.
  virtual void stop_at_once() { stop(); }
};

struct McpLists {
  std::vector<McpTool> tools;
  std::vector<McpResource> resources;
  std::vector<McpPrompt> prompts;
};

// A stdio server. A reader of its own, started with the client and ended
// with it, reads the server's standard output while requests wait, and
// hands each answer to the request with its id; requests are written, and
// their answers waited for, on the callers' threads. Lines are taken in the
// order the server wrote them: notifications and requests of the server are
// passed over, answers to ids that nobody waits for (any more) are dropped,
// and a line without a usable id, an unreadable one included, is the answer
// of the oldest waiting request, or of the next request when none waits.
// Once standard output has closed, every waiting and every later request
// fails with the text of an empty line.
class McpClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // exchange_limit bounds the wait for each answer of send_request.
  McpClient(std::unique_ptr<StdioChannel> channel, std::chrono::milliseconds exchange_limit);
  ~McpClient();  // stops the child and the reader
  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;

  // send, then the answer within the exchange limit; a server that did not
  // answer in time has given up.
  Result<core::Json> send_request(std::string_view method, const core::Json& params);

  // Writes a request and answers its id, for await_answer. Any number of
  // requests may wait at once.
  Result<uint64_t> send(std::string_view method, const core::Json& params);
  // The answer to a request sent, once it is there; nothing when `until`
  // passed first (the request still waits).
  std::optional<Result<core::Json>> await_answer(uint64_t id, TimePoint until);
  // No more waiting for the request: its answer is dropped when it comes.
  void forget(uint64_t id);
  // Forgets a request whose exchange ran out of time: the server is then of
  // no use. Answers the request's failure text.
  std::string give_up(uint64_t id);

  Status send_initialized();
  // Ends the child (at once: without the grace waits) and the reader.
  void shutdown(bool at_once = false);
  // True once an exchange ran out of time.
  bool gave_up() const { return gave_up_; }
  std::chrono::milliseconds exchange_limit() const { return exchange_limit_; }

  uint64_t request_counter = 0;
  McpLists lists;

 private:
  struct Link;
  std::unique_ptr<Link> link_;
  std::chrono::milliseconds exchange_limit_;
  bool gave_up_ = false;
};

class McpHttpClient {
 public:
  // Logs "Connecting to HTTP MCP server: " + url. Fails with
  // "Failed to create HTTP client: " + the library's text.
  static Result<McpHttpClient> create(std::string url, std::chrono::milliseconds limit);

  // Answers in plain JSON or as an event stream are both read, a stream as
  // it arrives: the request ends at its answer, and the time limit counts
  // to that answer, also when the server keeps the stream open. The session
  // id of the initialize answer is sent with every later request.
  // A cancel ends the request at once ("HTTP request failed: request cancelled").
  Result<core::Json> send_request(std::string_view method, const core::Json& params,
                                  const core::CancelToken& cancel = core::CancelToken());
  // POSTs the initialized notification; its outcome is not looked at.
  void send_initialized();

  const std::string& url() const { return url_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

  uint64_t request_counter = 0;
  McpLists lists;

 private:
  struct Impl;
  McpHttpClient(std::string url, std::shared_ptr<Impl> impl);
  std::string url_;
  std::shared_ptr<Impl> impl_;
  std::optional<std::string> session_id_;
};

using McpClientKind = std::variant<McpClient, McpHttpClient>;

// Reads the JSON-RPC answer with `id` from an event stream as its bytes
// arrive, in pieces of any size: the data of the first "message" event that
// is that answer. Other events, notifications, requests of the server and
// answers to other ids are passed over.
class EventStreamReader {
 public:
  explicit EventStreamReader(uint64_t id);
  // The answer once the event that holds it is complete; nothing before.
  std::optional<Result<core::Json>> feed(std::string_view bytes);
  // At the end of the stream: the answer of a last event without its blank
  // line, else "Failed to parse HTTP response: no answer with id ...".
  Result<core::Json> finish();

 private:
  std::optional<Result<core::Json>> take_line(std::string_view line);
  std::optional<Result<core::Json>> end_event();
  uint64_t id_;
  std::string pending_;  // a line not yet ended
  std::string data_;
  std::string type_;
  bool has_data_ = false;
};

// The same over a whole body.
Result<core::Json> read_event_stream_answer(std::string_view body, uint64_t id);

}  // namespace mcp
