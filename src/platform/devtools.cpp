/*
 * Starts a browser with a throwaway profile and drives it through its debugging socket. Launching
 * polls the profile for the port file, connects, and wraps the process, profile and socket in one
 * shared state that tabs hold too, so the browser runs until the last holder goes. Requests are
 * numbered and block until their answer arrives; events read meanwhile are queued for a later
 * wait. Tabs share the socket and are told apart by session id. The queue and counters have no
 * lock, so one browser must be used by one thread at a time.
 */
#include <utility>

#include "platform/devtools.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/asio_runtime.h"
#include "core/json.h"
#include "core/process.h"
#include "core/websocket.h"

namespace platform::devtools {

namespace asio = boost::asio;
namespace websocket = core::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxQueuedEvents = 2000;
constexpr std::size_t kMaxMessage = 64u << 20;

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// The one WebSocket to the browser. Its steps run on the shared runtime;
// the calling thread waits for each until the request's deadline, and a
// step still running then is ended by shutting the socket down.
struct Connection {
  explicit Connection(std::chrono::milliseconds timeout) : timeout(timeout) {}

  std::optional<websocket::Socket> ws;
  std::chrono::milliseconds timeout;
  int64_t next_id = 0;
  std::deque<core::Json> events;
  // Set by give_up and not cleared: once it has a value, requests and waits fail at once with the
  // first reason.
  std::optional<std::string> broken;

  // The step's outcome, or nullopt when the deadline came first.
  template <class T>
  std::optional<T> run(Clock::time_point deadline, asio::awaitable<T> step) {
    // Blocks the calling thread while the runtime works on the step. An exception thrown by the
    // step comes out of get() here.
    auto done = asio::co_spawn(core::io_context(), std::move(step), asio::use_future);
    if (done.wait_until(deadline) == std::future_status::ready) return done.get();
    if (ws) ws->shutdown();
    // The step still uses the socket and the caller's data, so it must have ended before this
    // returns. Its late outcome is dropped.
    done.wait();
    return std::nullopt;
  }

  // Must succeed before a request is made, since those use ws without checking it.
  Status connect(int port, const std::string& path) {
    websocket::Options options;
    options.open_timeout = timeout;
    options.max_message = kMaxMessage;
    // The opening has a limit of its own.
    auto opened = asio::co_spawn(core::io_context(),
                                 websocket::Socket::connect("ws://127.0.0.1:" + std::to_string(port) + path, options),
                                 asio::use_future)
                      .get();
    if (!opened) {
      const auto& e = opened.error();
      // Failing at these steps means the port had answered, so the message blames the handshake
      // and not the connection.
      const bool reached = e.step == websocket::OpenError::Step::tls || e.step == websocket::OpenError::Step::upgrade;
      return fail((reached ? "DevTools handshake failed: " : "cannot connect to the browser: ") + e.text);
    }
    ws.emplace(std::move(*opened));
    return {};
  }

  // Ends the connection for good. After a time-out, a late answer could still be on its way, so
  // the socket is shut down and not used again. No error given means the deadline passed.
  std::unexpected<std::string> give_up(const std::string& what, const std::optional<std::string>& error) {
    broken = error ? what + ": " + *error : what + " timed out after " + millis(timeout);
    if (ws) ws->shutdown();
    return fail(*broken);
  }

  // Gives the next protocol message. Control frames are passed over without extending the
  // deadline, so a browser that sends nothing but pings still times out.
  Result<core::Json> read_one(const std::string& what, Clock::time_point deadline) {
    for (;;) {
      auto got = run(deadline, ws->receive());
      if (!got) return give_up(what, std::nullopt);
      if (!*got) continue;
      const websocket::Received& r = **got;
      using Kind = websocket::Received::Kind;
      if (r.kind == Kind::ping || r.kind == Kind::pong) continue;
      if (r.kind == Kind::close || r.kind == Kind::ended) return give_up(what, "the browser closed the connection");
      if (r.kind == Kind::error) return give_up(what, r.data);
      auto message = core::parse_json_value(r.data);
      // Text that is no JSON object becomes an empty one. It has neither an id nor a method, so
      // both callers ignore it and read on.
      if (!message || !message->is_object()) return core::Json::object();
      return std::move(*message);
    }
  }

  void keep_event(core::Json message) {
    // Events nobody waits for would pile up, so the oldest goes once 2000 are queued.
    if (events.size() >= kMaxQueuedEvents) events.pop_front();
    events.push_back(std::move(message));
  }

  // Sends one message and reads until the answer with the same id comes. An empty session
  // addresses the browser itself, another value one tab.
  Result<core::Json> request(const std::string& method, core::Json params, const std::string& session = "") {
    if (broken) return fail("DevTools connection lost: " + *broken);
    const int64_t id = ++next_id;
    core::Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = core::dump_compact(message);
    // One deadline covers the sending and all the reads, so a stream of events cannot stretch the
    // request.
    auto deadline = Clock::now() + timeout;
    const std::string what = "DevTools request " + method;
    auto sent = run(deadline, ws->send_text(std::move(text)));
    if (!sent) return give_up(what, std::nullopt);
    if (!*sent) return give_up(what, sent->error());
    for (;;) {
      auto answer = read_one(what, deadline);
      if (!answer) return fail(answer.error());
      auto it = answer->find("id");
      if (it == answer->end()) {
        if (answer->contains("method")) keep_event(std::move(*answer));
        continue;
      }
      // Answers to other ids are dropped, not queued.
      if (!it->is_number_integer() || it->get<int64_t>() != id) continue;
      // The browser refused this one request. The connection stays usable, so broken is not set.
      if (auto err = answer->find("error"); err != answer->end()) {
        std::string text = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                               ? (*err)["message"].get<std::string>()
                               : err->dump();
        return fail(text);
      }
      auto result = answer->find("result");
      return result != answer->end() ? std::move(*result) : core::Json::object();
    }
  }

  // Events without a session id, which concern the browser itself, do not match a tab.
  static bool is_event(const core::Json& m, const std::string& method, const std::string& session) {
    auto s = m.find("sessionId");
    return m.value("method", "") == method && s != m.end() && s->is_string() && s->get<std::string>() == session;
  }

  void drop_events(const std::string& method, const std::string& session) {
    std::erase_if(events, [&](const core::Json& m) { return is_event(m, method, session); });
  }

  // Looks through the queue first, because the event may have come in while a request was reading.
  // The one found is removed, so it ends just one wait; other events read here stay queued for
  // later waits.
  Status wait_event(const std::string& method, const std::string& session) {
    if (broken) return fail("DevTools connection lost: " + *broken);
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (is_event(*it, method, session)) {
        events.erase(it);
        return {};
      }
    }
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto message = read_one("waiting for " + method, deadline);
      if (!message) return fail(message.error());
      if (is_event(*message, method, session)) return {};
      if (message->contains("method")) keep_event(std::move(*message));
    }
  }

  void close() {
    if (ws) ws->shutdown();
  }
};

// ---------------------------------------------------------------------------

struct Browser::Impl {
  std::optional<core::process::Child> child;
  std::filesystem::path profile;
  std::shared_ptr<Connection> connection;
  LaunchOptions options;

  ~Impl() {
    if (connection && !connection->broken) {
      auto saved = connection->timeout;
      // Closing gets at most two seconds even if requests may take longer. The answer is ignored,
      // as the browser may be gone before it sends one.
      connection->timeout = std::min<std::chrono::milliseconds>(saved, 2s);
      (void)connection->request("Browser.close", core::Json::object());
      connection->timeout = saved;
    }
    if (connection) connection->close();
    // Closing stdin does nothing to Chromium; the wait lets it exit on its
    // own after Browser.close, then its whole group is ended.
    if (child) child->stop({options.close_wait, 1s});
    std::error_code ec;
    // Comes after the process has been stopped, since a running browser would keep writing here.
    // The error code form keeps a failed removal from throwing out of a destructor.
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
  }
};

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops just this object's share: the process goes on while a Tab still holds the state.
Browser::~Browser() = default;

int Browser::pid() const { return impl_->child ? impl_->child->pid() : 0; }

// ---------------------------------------------------------------------------

Tab::Tab(std::shared_ptr<Browser::Impl> browser, std::string target_id, std::string session_id)
    : browser_(std::move(browser)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

// Sent without a session, to the browser itself. A broken connection is skipped.
Tab::~Tab() {
  auto& c = *browser_->connection;
  if (!c.broken) (void)c.request("Target.closeTarget", {{"targetId", target_id_}});
}

// Returns once the browser has accepted the navigation, not when the page has loaded. Old load
// events are dropped before the request: done afterwards, it could throw away the new page's
// event, and a fast page would leave wait_for_navigation waiting.
Status Tab::navigate(const std::string& url) {
  auto& c = *browser_->connection;
  c.drop_events("Page.loadEventFired", session_id_);
  auto r = c.request("Page.navigate", {{"url", url}}, session_id_);
  if (!r) return fail(r.error());
  // A page that cannot be reached still gets a normal answer, with the reason in this field.
  if (auto err = r->find("errorText"); err != r->end() && err->is_string() && !err->get<std::string>().empty()) {
    return fail(err->get<std::string>());
  }
  return {};
}

Status Tab::wait_for_navigation() { return browser_->connection->wait_event("Page.loadEventFired", session_id_); }

// The result is copied back as JSON, so a live object such as a page element does not come back as
// a handle. A thrown exception becomes a failure with the best text available: its description,
// then its value, then the general text.
Result<core::Json> Tab::evaluate(const std::string& expression, bool await_promise) {
  core::Json params = {{"expression", expression}, {"returnByValue", true}};
  if (await_promise) params["awaitPromise"] = true;
  auto r = browser_->connection->request("Runtime.evaluate", std::move(params), session_id_);
  if (!r) return fail(r.error());
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    const std::string text = ex->value("text", std::string("the script threw"));
    auto exception = ex->find("exception");
    if (exception != ex->end() && exception->is_object()) {
      if (auto d = exception->find("description"); d != exception->end() && d->is_string()) {
        return fail(d->get<std::string>());
      }
      // A thrown or rejected value that is no Error object.
      if (auto v = exception->find("value"); v != exception->end()) {
        // With the text "Uncaught", throwing the string "no" gives "Uncaught no", and throwing 42
        // gives "Uncaught 42".
        return fail(text + " " + (v->is_string() ? v->get<std::string>() : v->dump()));
      }
    }
    return fail(text);
  }
  const core::Json& result = (*r)["result"];
  // An undefined result carries no value, so it reads as null, just like a script that returns
  // null.
  if (result.is_object() && result.contains("value")) return result["value"];
  return core::Json(nullptr);
}

// Clears old load events first, as navigate does, so wait_for_navigation can follow it.
Status Tab::reload(bool ignore_cache) {
  auto& c = *browser_->connection;
  c.drop_events("Page.loadEventFired", session_id_);
  auto r = c.request("Page.reload", {{"ignoreCache", ignore_cache}}, session_id_);
  if (!r) return fail(r.error());
  return {};
}

// Empty strings and zeros are left out of the message, so a caller fills in just the fields its
// event needs.
Status Tab::dispatch_key_event(const KeyEvent& event) {
  core::Json params = {{"type", event.type}};
  if (!event.key.empty()) params["key"] = event.key;
  if (!event.code.empty()) params["code"] = event.code;
  if (!event.text.empty()) params["text"] = event.text;
  if (event.windows_virtual_key_code != 0) params["windowsVirtualKeyCode"] = event.windows_virtual_key_code;
  if (event.native_virtual_key_code != 0) params["nativeVirtualKeyCode"] = event.native_virtual_key_code;
  if (event.modifiers != 0) params["modifiers"] = event.modifiers;
  auto r = browser_->connection->request("Input.dispatchKeyEvent", std::move(params), session_id_);
  if (!r) return fail(r.error());
  return {};
}

// A configured program must resolve: if it does not, the error is returned and no other browser is
// tried. The names below are tried in order when nothing is configured.
Result<std::string> find_chromium(const std::string& configured) {
  auto env = core::process::current_environment();
  if (!configured.empty()) {
    auto found = core::process::resolve_program(configured, env);
    if (!found) return fail(configured + ": " + found.error());
    return found;
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto found = core::process::resolve_program(name, env)) return found;
  }
  return fail("no chromium executable found on PATH");
}

// A close wait of zero is allowed and means the browser gets no time to exit by itself.
Status validate(const LaunchOptions& options) {
  if (options.request_timeout.count() <= 0) return fail("the request time-out must be positive");
  if (options.close_wait.count() < 0) return fail("the close wait must not be negative");
  if (options.width <= 0 || options.height <= 0) return fail("the window size must be positive");
  return {};
}

// Looks in Resources beside the executable's directory: for /opt/app/bin/tool that is
// /opt/app/Resources. The first candidate that exists is taken, and its arch is the table's, not
// one read from the file.
std::optional<BundledChrome> find_bundled_chrome(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  const auto resources = executable.parent_path().parent_path() / "Resources";
  struct Candidate {
    const char* arch;
    const char* relative;
  };
#if defined(__APPLE__)
  static constexpr Candidate kCandidates[] = {
      {"arm64", "chrome/chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing"},
      {"x64", "chrome/chrome-mac-x64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing"},
  };
#else
  static constexpr Candidate kCandidates[] = {{"x64", "chrome/chrome-linux64/chrome"}};
#endif
  for (const auto& c : kCandidates) {
    std::error_code ec;
    const auto path = resources / c.relative;
    if (std::filesystem::exists(path, ec)) return BundledChrome{c.arch, path.string()};
  }
  return std::nullopt;
}

// Gives an empty path when the link cannot be read, and find_bundled_chrome answers that with
// nullopt.
std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// From the moment the profile and the child are stored in impl, an early return cleans them up
// through its destructor. The wait for the port and the opening of the socket each get the full
// request time-out.
Result<std::shared_ptr<Browser>> Browser::launch(const LaunchOptions& options) {
  if (auto ok = validate(options); !ok) return fail(ok.error());
  auto exe = find_chromium(options.executable);
  if (!exe) return fail(exe.error());

  auto impl = std::make_shared<Impl>();
  impl->options = options;
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-chromium-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) return fail("cannot create a browser profile: " + std::string(std::strerror(errno)));
  impl->profile = tmpl;

  // Port 0 lets the browser choose a free port, so several can run side by side. The fresh profile
  // keeps it away from the user's own, and makes sure the port file found later is from this run.
  std::vector<std::string> argv = {
      *exe,
      "--remote-debugging-port=0",
      "--user-data-dir=" + impl->profile.string(),
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-breakpad",
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
  };
  if (options.headless) argv.push_back("--headless");
  // The sandbox refuses to start as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  // Extra arguments follow the built-in ones, and the start page stays last.
  for (const auto& a : options.extra_args) argv.push_back(a);
  argv.push_back("about:blank");

  core::process::ChildOptions child_options;
  child_options.stderr_cap = 16 << 10;
  child_options.stop = {options.close_wait, 1s};
  auto child = core::process::Child::start({argv, core::process::current_environment(), std::nullopt}, child_options);
  if (!child) return fail(*exe + ": " + child.error());
  impl->child.emplace(std::move(*child));

  // The browser writes the port it chose and the browser target's path.
  const auto port_file = impl->profile / "DevToolsActivePort";
  const auto deadline = Clock::now() + options.request_timeout;
  int port = 0;
  std::string path;
  for (;;) {
    std::ifstream in(port_file);
    std::string port_line;
    // The browser may not have finished writing the file. A missing or empty second line, or a
    // port that is no number, means trying again after the pause.
    if (in && std::getline(in, port_line) && std::getline(in, path) && !path.empty()) {
      try {
        port = std::stoi(port_line);
      } catch (...) {
        port = 0;
      }
      if (port > 0) break;
    }
    // Checked on each turn, so a browser that dies early is reported at once and not after the
    // whole time-out.
    if (auto ended = impl->child->try_wait()) {
      std::string err = impl->child->stderr_text().bytes;
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      // The last line usually names the cause: "a\nfatal\n" loses its line end above and is cut to
      // "fatal" here.
      if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
      return fail("the browser exited (" + ended->text() + ")" + (err.empty() ? "" : ": " + err));
    }
    if (Clock::now() >= deadline) {
      return fail("the browser did not open its DevTools port within " + millis(options.request_timeout));
    }
    std::this_thread::sleep_for(25ms);
  }
  impl->connection = std::make_shared<Connection>(options.request_timeout);
  if (auto ok = impl->connection->connect(port, path); !ok) {
    // The socket was not opened, and broken is not set for that. Left in place, the connection
    // would make the destructor send Browser.close through a socket that is not there.
    impl->connection.reset();
    return fail(ok.error());
  }
  return std::shared_ptr<Browser>(new Browser(std::move(impl)));
}

// Creates a page, attaches to it and turns on its events.
Result<std::shared_ptr<Tab>> Browser::new_tab() {
  auto& c = *impl_->connection;
  auto created = c.request("Target.createTarget", {{"url", "about:blank"}});
  if (!created) return fail(created.error());
  std::string target = created->value("targetId", "");
  if (target.empty()) return fail("the browser gave no target id");
  // Flatten lets the tab's messages travel on the same socket, marked with its session id.
  auto attached = c.request("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) {
    (void)c.request("Target.closeTarget", {{"targetId", target}});
    // No Tab exists yet at this point, so its destructor cannot close the page; the request above
    // does it.
    return fail(attached.error());
  }
  std::shared_ptr<Tab> tab(new Tab(impl_, target, attached->value("sessionId", "")));
  // Without this the browser sends no load events, and wait_for_navigation would time out. If it
  // fails, the Tab's destructor closes the page.
  if (auto enabled = c.request("Page.enable", core::Json::object(), tab->session_id_); !enabled) {
    return fail(enabled.error());
  }
  return tab;
}

}  // namespace platform::devtools
