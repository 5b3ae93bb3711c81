#pragma once
// The page scripts of the Feishu one-click setup, run one at a time in the
// browser of the "playwright" server. Eleven are fixed texts, read with
// core::page_script under the names below; the five that carry values of
// the run are built here from fixed pieces, each value embedded as a
// string literal, so no App ID, token, address or stored credential can
// change a script's code.
//
// Pure functions of their arguments (and of the FEISHU_CONSOLE entry for
// the version script); any thread.
#include <optional>
#include <string>
#include <string_view>

namespace feishu {

inline constexpr std::string_view kLoginCheckScript = "feishu/login_check.js";
inline constexpr std::string_view kCreateAppScript = "feishu/create_app.js";
inline constexpr std::string_view kCredentialsScript = "feishu/credentials.js";
inline constexpr std::string_view kAddBotScript = "feishu/add_bot.js";
inline constexpr std::string_view kRevokeVersionScript = "feishu/revoke_version.js";
inline constexpr std::string_view kCsrfTokenScript = "feishu/csrf_token.js";
inline constexpr std::string_view kEventConfigScript = "feishu/event_config.js";
inline constexpr std::string_view kP2pPermissionScript = "feishu/p2p_permission.js";
inline constexpr std::string_view kSttPermissionScript = "feishu/stt_permission.js";
inline constexpr std::string_view kAdminReviewScript = "feishu/admin_review.js";
inline constexpr std::string_view kClosePageScript = "feishu/close_page.js";

// The fixed text of one of the eleven names above.
std::string_view setup_script(std::string_view name);

// Restores the hosted account's browser state: adds the "cookiesArray" of
// the stored credentials to the browser and reloads the page. The text is
// parsed here and handed to the page as JSON text that the page parses
// again; credentials that are not JSON give no script.
std::optional<std::string> cookie_injection_script(std::string_view credentials);

// The console's own web API, called from inside the console page with its
// CSRF token: the grant of the message permissions, the switch of event
// delivery to the long connection, and the subscription of the message
// event, each for one app.
std::string permission_grant_script(std::string_view csrf_token, std::string_view app_id);
std::string event_mode_script(std::string_view csrf_token, std::string_view app_id);
std::string event_subscription_script(std::string_view csrf_token, std::string_view app_id);

// The paths and bodies those three post, the App ID appended to the path
// as app_path_segment gives it.
struct ConsoleCall {
  std::string_view path;
  std::string_view body;
};
extern const ConsoleCall kPermissionGrantCall;
extern const ConsoleCall kEventModeCall;
extern const ConsoleCall kEventSubscriptionCall;

// Creates version 1.0.0 and applies for its release, on the app's version
// page of the console (app_page_url(id) + "/apprelease/version").
std::string version_release_script(std::string_view app_id);
std::string version_page_url(std::string_view app_id);

// The App ID as one segment of a console path or address: its UTF-8 form
// (bad bytes replaced) percent-encoded, so that no mark in it can change
// the address it is put in.
std::string app_path_segment(std::string_view app_id);
// The app's page in the console: FEISHU_CONSOLE + "/app/" + the segment.
std::string app_page_url(std::string_view app_id);

}  // namespace feishu
