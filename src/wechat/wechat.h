#pragma once
// The WeChat web channel: WeChat's web File Transfer Assistant page in a
// private headless Chromium per account, driven over DevTools.
//
// WechatManager is the registry of sessions (WechatBrowser, one per account
// identifier). It starts a session (finds Chrome, launches it, opens the
// page and reads the log-in QR code), checks the log-in, probes whether the
// browser still answers, stops sessions and reports their status. There is
// no loop here: the page polls.
//
// One mutex guards the whole registry, and every account function holds it
// for its whole run: the launch, the navigation, the fixed waits and every
// page script. So all WeChat operations of all accounts run one at a time,
// and a start blocks its caller for seconds. When an operation throws while
// holding the lock, the registry is marked poisoned and every later account
// function answers "Failed to lock manager".
//
// WECHAT_MANAGER holds the manager of a services set; wechat_manager() makes
// it on first use and registers its stop step, which closes every session's
// browser. Sessions are never removed from the registry.
//
// Thread rules: call the account functions from the blocking pool (they
// block), from any number of threads; they serialise on the registry lock.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/json.h"
#include "core/result.h"
#include "core/services.h"
#include "platform/devtools.h"

namespace wechat {

// The account of the single-account commands.
inline constexpr const char* kDefaultAccount = "wechat_default";

// The debug log of the page's message reading.
inline constexpr core::DebugLog kDebugLog{"wechat_debug.log", core::DebugLog::Kind::messages};

// How long quitting waits for the sessions' browsers to close: one
// browser's longest close (Browser.close, the close wait, the kill).
inline constexpr std::chrono::milliseconds kStopBound{8000};

struct WechatStatus {
  std::string account_id;
  std::optional<std::string> nickname;
  bool running = false;
  bool logged_in = false;
  // A PNG data URL read from a canvas, or the image's address.
  std::optional<std::string> qr_code;
  // Why the QR code could not be read at the last start.
  std::optional<std::string> error;

  // The identifier, both flags false, nothing else.
  static WechatStatus fresh(std::string account_id);
  friend bool operator==(const WechatStatus&, const WechatStatus&) = default;
};
void to_json(core::OrderedJson& j, const WechatStatus& s);

// What the log-in script said.
struct LoginAnswer {
  bool logged_in = false;
  std::optional<std::string> nickname;
};

// The QR script's value: a non-empty text, else nothing.
std::optional<std::string> read_qr_answer(const core::Json& value);
// The log-in script's value: a text that parses as JSON, whose "logged_in"
// counts when it is a boolean and "nickname" when it is a text; nothing for
// any other value.
std::optional<LoginAnswer> read_login_answer(const core::Json& value);

// The scripts evaluated in the page.
extern const char* const kQrScript;
extern const char* const kLoginScript;

// One message read from the page.
struct WechatMessage {
  // "msg_" + account + "_" + the item's list index.
  std::string id;
  std::string account_id;
  // Trimmed; "[图片]" for an item of images only.
  std::string content;
  bool is_self = false;
  // Unix milliseconds when it was read.
  int64_t timestamp = 0;
  // Media-store paths of its stored images; none when none was stored.
  std::optional<std::vector<std::string>> images;
};
void to_json(core::OrderedJson& j, const WechatMessage& m);

// One item as the message script reports it.
struct PageItem {
  uint64_t idx = 0;
  std::string content;
  bool is_self = false;
  std::vector<std::string> img_srcs;
};
// The message script's whole answer.
struct PageMessages {
  std::vector<PageItem> items;
  // The last item's index, reported or not; -1 without items.
  int64_t max_idx = -1;
  std::string selector = "unknown";
  std::size_t all_texts = 0;
};
// The message script's value: a text that parses as JSON with a
// "messages" list; nothing otherwise. Odd fields read as their defaults.
std::optional<PageMessages> read_message_answer(const core::Json& value);

// Lists the page's message items (JSON text of PageMessages' keys).
extern const char* const kMessageScript;
// Fetches `address` inside the page and answers it as a data URL, null on
// any failure; evaluated with its promise awaited.
std::string fetch_image_script(std::string_view address);
// Puts `text` into the input box and announces it; answers "ok" or
// "input_not_found".
std::string input_script(std::string_view text);
// The Enter key as the page must see it: down with the carriage return it
// types, then up.
platform::devtools::KeyEvent enter_key_down();
platform::devtools::KeyEvent enter_key_up();
// The two dumps' scripts.
extern const char* const kRawMessagesScript;
extern const char* const kPageDebugScript;

// The waits the session operations make, through the manager's sleeper.
inline constexpr std::chrono::milliseconds kQrWait{2000};
inline constexpr std::chrono::milliseconds kProbeRetry{100};
// A send: after the input script, between key down and up, after key up.
inline constexpr std::chrono::milliseconds kInputWait{200};
inline constexpr std::chrono::milliseconds kKeyWait{50};
inline constexpr std::chrono::milliseconds kSentWait{500};

// One account's browser session. Its operations run with the registry lock
// held (WechatManager::locked).
struct WechatBrowser {
  explicit WechatBrowser(std::string account_id);

  std::string account_id;
  WechatStatus status;
  // Texts the program itself typed into the page.
  std::set<std::string> sent_texts;
  // Set together by a start, cleared together by stop or the probe.
  std::shared_ptr<platform::devtools::Browser> browser;
  std::shared_ptr<platform::devtools::Tab> tab;
  // The message-list position up to which messages count as read; 0: not
  // yet known.
  uint64_t last_msg_count = 0;

  // The liveness probe: "1+1" in the page, once more after kProbeRetry when
  // it fails; a second failure releases browser and tab and clears
  // `running` and `logged_in`.
  void update_running_status(core::Sleeper& sleeper);
  // Waits kQrWait, then reads the QR code into status.qr_code.
  Status extract_qr_code(core::Sleeper& sleeper);
  // The probe, then the log-in script; updates the status when the answer
  // reads. Answers whether the page shows a logged-in chat.
  Result<bool> check_login_status(core::Sleeper& sleeper);
  // Closes the browser and resets the session to a fresh status.
  void stop();
  // The page's messages not answered before and not typed by the program,
  // in page order, with their images stored. Empty when not logged in.
  Result<std::vector<WechatMessage>> get_new_messages();
};

struct WechatOptions {
  // Every fixed wait goes through it; tests pass a manual clock.
  core::Sleeper* sleeper = &core::real_sleeper();
  // Where the bundled Chrome is looked for; empty: the running program.
  std::filesystem::path executable;
  // Every DevTools request and the launch fail when unanswered this long.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  // How long a closing browser gets before its processes are killed.
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
};

class WechatManager {
 public:
  explicit WechatManager(WechatOptions options = {});
  // Closes every session's browser.
  ~WechatManager();
  WechatManager(const WechatManager&) = delete;
  WechatManager& operator=(const WechatManager&) = delete;

  struct Registry {
    std::map<std::string, WechatBrowser> sessions;
    // The next generated identifier is "wechat_" + counter; never reset.
    uint32_t counter = 1;
  };

  // Starts (or restarts) the account's session; without an identifier a
  // new one is generated. A QR code that cannot be read is noted in the
  // status's `error` and the start still succeeds.
  Result<WechatStatus> start_wechat_login_for_account(std::optional<std::string> account_id);
  Result<WechatStatus> check_wechat_login_for_account(const std::string& account_id);
  // An unknown identifier is no error.
  Status stop_wechat_for_account(const std::string& account_id);
  // An unknown identifier answers a fresh status and adds no entry.
  Result<WechatStatus> get_wechat_status_for_account(const std::string& account_id);
  Result<std::vector<WechatStatus>> get_all_wechat_status();

  // Types `text` into the account's page and presses Enter (750 ms of
  // fixed waits). The text joins the sent texts first and stays there
  // whatever step fails.
  Status send_wechat_message_to_account(const std::string& account_id, const std::string& text);
  // New messages of every logged-in session; a session that fails adds
  // nothing. A session with a page but not logged in is checked first.
  Result<std::vector<WechatMessage>> poll_wechat_messages();
  // Every session forgets its sent texts and list position: each next poll
  // answers only its newest message again.
  Status reset_message_cache();
  // The default account's message items and page structure as indented
  // JSON, for finding out what the page looks like.
  Result<std::string> get_raw_messages();
  Result<std::string> get_page_debug_info();

  // Closes every session's browser, also when the registry is poisoned;
  // the stop step.
  void stop_all();

  // Runs fn(registry, sleeper) with the registry lock held; fn answers a
  // Result. "Failed to lock manager" once poisoned; an exception leaving fn
  // poisons the registry and answers its text.
  template <class F>
  auto locked(F&& fn) -> decltype(fn(std::declval<Registry&>(), std::declval<core::Sleeper&>()));

  const WechatOptions& options() const { return options_; }

 private:
  WechatOptions options_;
  std::mutex mutex_;
  bool poisoned_ = false;
  Registry registry_;
};

template <class F>
auto WechatManager::locked(F&& fn) -> decltype(fn(std::declval<Registry&>(), std::declval<core::Sleeper&>())) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("Failed to lock manager");
  try {
    return fn(registry_, *options_.sleeper);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return fail(std::string("WeChat operation failed: ") + e.what());
  } catch (...) {
    poisoned_ = true;
    return fail("WeChat operation failed");
  }
}

extern core::ServiceSlot<WechatManager> WECHAT_MANAGER;

// The set's manager, made with `options` by the first call (later calls
// ignore them), which also registers its stop step.
std::shared_ptr<WechatManager> wechat_manager(core::Services& in, const WechatOptions& options = {});

}  // namespace wechat
