#pragma once
// One connection to one MCP server: McpClient over a child's standard
// streams, McpHttpClient over HTTP POST, McpClientKind holding either.
//
// A client sends one request and reads its one answer at a time; the
// manager's lock makes sure only one thread uses a client. Each keeps the
// tool, resource and prompt lists that the manager fetched at its start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  // Writes the text and one "\n"; the error is the system's text.
  virtual Status write_line(std::string_view text) = 0;
  // The next line of standard output, waiting at most `limit` for it.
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
};

struct McpLists {
  std::vector<McpTool> tools;
  std::vector<McpResource> resources;
  std::vector<McpPrompt> prompts;
};

class McpClient {
 public:
  // exchange_limit bounds the wait for each answer.
  McpClient(std::unique_ptr<StdioChannel> channel, std::chrono::milliseconds exchange_limit);
  ~McpClient();  // stops the child
  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;

  // The answer's result; lines that are notifications, requests of the
  // server or answers to other ids are passed over.
  Result<core::Json> send_request(std::string_view method, const core::Json& params);
  Status send_initialized();
  void shutdown();
  // True once an exchange ran out of time: the server is then of no use.
  bool gave_up() const { return gave_up_; }

  uint64_t request_counter = 0;
  McpLists lists;

 private:
  std::unique_ptr<StdioChannel> channel_;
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
  Result<core::Json> send_request(std::string_view method, const core::Json& params);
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
