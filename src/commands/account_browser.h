#pragma once
// The hosted-account commands that use a browser: authorisation (opens the
// account's log-in page in the automated browser, else the system browser),
// capture of the automated browser's log-in state, and the availability
// check in a private headless Chromium of its own. Authorisation and the
// check go to the stored address trimmed, and refuse one that is not a web
// address (kAddressRefusal) before any browser starts or the status changes.
//
// All three are asynchronous commands: their bodies block (the browser
// server's call limit, the check's browser) and run on the blocking pool.
// The database lock is held only inside each database call.
#include <chrono>
#include <cstdint>
#include <string>

#include "commands/adaptor.h"
#include "core/json.h"
#include "platform/devtools.h"

namespace commands::account {

struct AuthorizeAccountResult {
  bool success = true;
  std::string message;
  int64_t account_id = 0;
};
void to_json(core::OrderedJson& j, const AuthorizeAccountResult& r);

struct CaptureCredentialsResult {
  bool success = true;
  std::string message;
  std::string credentials_preview;
};
void to_json(core::OrderedJson& j, const CaptureCredentialsResult& r);

struct AccountAvailabilityResult {
  bool success = false;
  bool available = false;
  std::string message;
};
void to_json(core::OrderedJson& j, const AccountAvailabilityResult& r);

Result<AuthorizeAccountResult> authorize_hosted_account(const DbHandle& db, int64_t id);
Result<CaptureCredentialsResult> capture_browser_credentials(const DbHandle& db, int64_t id);
Result<AccountAvailabilityResult> check_account_availability(const DbHandle& db, int64_t id);

// What a capture answer gives: the credentials document (compact, keys in
// the order capturedAt, cookiesArray, localStorage, sessionStorage, url) and
// the two counts. Fails with the parse error when the answer holds no JSON.
struct CapturedCredentials {
  std::string document;
  std::size_t cookies = 0;
  std::size_t local_storage = 0;
};
Result<CapturedCredentials> read_captured_credentials(const std::string& answer, const std::string& captured_at);

// The capture script sent as browser_run_code's "code".
extern const char* const kCaptureScript;
// The probe evaluated in the checked page; it answers JSON text.
extern const char* const kProbeScript;

// The statement that sets one stored cookie in the checked page.
std::string cookie_statement(const std::string& name, const std::string& value, const std::string& path,
                             const std::string& domain);

// The decision on a probe's answer for the account's stored address.
struct LoginDecision {
  bool logged_in = false;
  std::string detail;  // the rule's detail text
};
LoginDecision decide_login(const std::string& website_url, const core::Json& probe);

// The check's browser and its waits; tests shorten them.
struct AvailabilityCheckOptions {
  platform::devtools::LaunchOptions launch;
  std::chrono::milliseconds settle{1500};        // after the first load
  std::chrono::milliseconds after_reload{2000};  // after the reload with cookies
};
void set_availability_check_options(const AvailabilityCheckOptions& options);
AvailabilityCheckOptions availability_check_options();

// Adds the three rows above (called by the account area's registration).
void register_browser_account_commands(CommandTable& table);

}  // namespace commands::account
