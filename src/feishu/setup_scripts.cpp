/*
 * Builds the script texts and the console addresses of the setup. Script texts come from fixed,
 * and those that carry values go on through filled, which puts the values in place of named
 * placeholders. The three console calls share one template and differ only in path and body. The
 * App ID enters scripts and addresses only as app_path_segment encodes it.
 */
#include "feishu/setup_scripts.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/page_scripts.h"
#include "core/text.h"

namespace feishu {

namespace {

// A missing embedded script or placeholder is a build fault, never an
// outcome of the run.
std::string_view fixed(std::string_view name) {
  auto text = core::page_script(name);
  if (!text) std::abort();
  return *text;
}

std::string filled(std::string_view name, std::span<const core::ScriptValue> values) {
  auto text = core::fill_script(fixed(name), values);
  if (!text) std::abort();
  return std::move(*text);
}

std::string console_call(const ConsoleCall& call, std::string_view csrf_token, std::string_view app_id) {
  // A named local keeps the encoded segment alive until filled returns, whether or not the array
  // copies its text.
  const std::string segment = app_path_segment(app_id);
  const std::array<core::ScriptValue, 4> values{{{"__TOKEN__", csrf_token},
                                                 {"__APP_ID__", segment},
                                                 {"__PATH__", call.path},
                                                 {"__BODY__", call.body}}};
  return filled("feishu/console_api.js", values);
}

}  // namespace

// The two raw strings join into one JSON body, so the comma that ends the first must stay.
const ConsoleCall kPermissionGrantCall{
    "/developers/v1/scope/update/",
    R"({"appScopeIDs":["20001","20008","20006","20004","20011","20012","20013","20014","20015","1000","3001"],)"
    R"("userScopeIDs":[],"scopeIds":[],"operation":"add","isDeveloperPanel":true})"};
const ConsoleCall kEventModeCall{"/developers/v1/event/switch/", R"({"eventMode":4})"};
const ConsoleCall kEventSubscriptionCall{"/developers/v1/event/update/",
                                         R"({"operation":"add","appEvents":["im.message.receive_v1"],"userEvents":[]})"};

// A name without an embedded script ends the process in fixed, so pass one of the header's
// constants and not a text from the run.
std::string_view setup_script(std::string_view name) { return fixed(name); }

std::optional<std::string> cookie_injection_script(std::string_view credentials) {
  // Only the syntax is checked here: valid JSON without a "cookiesArray" still gives a script. The
  // page receives the text serialised again from the parsed value, not the stored bytes.
  auto parsed = core::parse_json_value(credentials);
  if (!parsed) return std::nullopt;
  const std::string text = core::dump_compact(*parsed);
  const std::array<core::ScriptValue, 1> values{{{"__CREDENTIALS__", text}}};
  return filled("feishu/restore_session.js", values);
}

std::string permission_grant_script(std::string_view csrf_token, std::string_view app_id) {
  return console_call(kPermissionGrantCall, csrf_token, app_id);
}

std::string event_mode_script(std::string_view csrf_token, std::string_view app_id) {
  return console_call(kEventModeCall, csrf_token, app_id);
}

std::string event_subscription_script(std::string_view csrf_token, std::string_view app_id) {
  return console_call(kEventSubscriptionCall, csrf_token, app_id);
}

// Bad bytes are replaced first, so the encoder sees valid UTF-8. An ID such as a/b becomes a%2Fb
// and stays one segment.
std::string app_path_segment(std::string_view app_id) { return core::percent_encode(core::utf8_sanitize(app_id)); }

std::string app_page_url(std::string_view app_id) {
  return core::endpoint_url(core::kFeishuConsole) + "/app/" + app_path_segment(app_id);
}

std::string version_page_url(std::string_view app_id) { return app_page_url(app_id) + "/apprelease/version"; }

std::string version_release_script(std::string_view app_id) {
  const std::string url = version_page_url(app_id);
  const std::array<core::ScriptValue, 1> values{{{"__VERSION_PAGE__", url}}};
  return filled("feishu/version_release.js", values);
}

}  // namespace feishu
