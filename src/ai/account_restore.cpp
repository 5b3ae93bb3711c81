/*
 * Puts a hosted account's stored cookies back into the automated browser for a given address.
 * try_restore_hosted_account_cookies reduces the address and the website of an authorized account
 * to registrable domains, and the first account with an equal domain has its parsed credentials
 * handed to inject_account_cookies. That picks one of two script forms by how the cookies were
 * stored and runs it through the browser_run_code tool. The caller gets no result: a failure is at
 * most a diagnostic line.
 */
#include "ai/account_restore.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/diag.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp/browser.h"
#include "mcp/mcp.h"

namespace ai {

namespace account_restore {

namespace {

// Invalid UTF-8 becomes U+FFFD rather than failing the whole restore.
std::string literal(const core::Json& value) {
  return core::dump_compact(value);
}

}  // namespace

// The cookies go in before goto, so the first request for the page can already carry them. A page
// whose network never goes quiet makes waitForLoadState throw, and the catch turns that into a
// short fixed wait; an error from addCookies or goto still ends the script.
std::string full_script(const std::string& url, const core::Json& cookies) {
  return "async (page) => {\n"
         "  const targetUrl = " + literal(url) + ";\n"
         "  const context = page.context();\n"
         "  const cookies = " + literal(cookies) + ";\n"
         "  await context.addCookies(cookies);\n"
         "  await page.goto(targetUrl, { waitUntil: 'domcontentloaded', timeout: 15000 });\n"
         "  try {\n"
         "    await page.waitForLoadState('networkidle', { timeout: 5000 });\n"
         "  } catch (e) {\n"
         "    await page.waitForTimeout(1000);\n"
         "  }\n"
         "  return 'cookies restored and navigated to: ' + targetUrl;\n"
         "}";
}

// One assignment to document.cookie sets one cookie, so the text is written pair by pair: "a=1;
// b=2;" gives "a=1" and "b=2", and the filter drops the empty tail. Unlike full_script this opens
// no address, so the page must already be the right one.
std::string legacy_script(const std::string& cookie_text) {
  std::string text;
  for (char c : cookie_text) {
    if (c != '\n') text += c;
  }
  return "async (page) => {\n"
         "  const cookies = " + literal(text) + ";\n"
         "  const pairs = cookies.split(';').map(c => c.trim()).filter(c => c);\n"
         "  for (const pair of pairs) {\n"
         "    await page.evaluate((cookie) => { document.cookie = cookie; }, pair);\n"
         "  }\n"
         "  return 'cookies restored (legacy)';\n"
         "}";
}

}  // namespace account_restore

namespace {

using detail::diag;

const psl_ctx_t* suffix_list() {
  // The newest of the built-in list and the system's publicsuffix file.
  static const psl_ctx_t* ctx = [] {
    // psl_latest can return null, hence the fallback. The static keeps the list for the life of
    // the process, loaded once.
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host of an absolute URL, lower-cased; empty when it has none. Tabs
// and line breaks are dropped first, as the browser does with the address
// it is given.
std::optional<std::string> host_of(const std::string& url) {
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  auto host = core::http::url_host(cleaned);
  if (!host) return std::nullopt;
  return *host;
}

}  // namespace

std::string AiClient::extract_root_domain(std::string_view host) {
  std::string h(host);
  if (h.empty() || is_ip_address(h)) return h;
  const psl_ctx_t* ctx = suffix_list();
  if (!ctx) return h;
  const char* root = psl_registrable_domain(ctx, h.c_str());
  return root ? std::string(root) : h;
}

void AiClient::inject_account_cookies(const core::Json& credentials, const std::string& url) {
  std::string script;
  const core::Json* array = detail::member(credentials, "cookiesArray");
  const core::Json* legacy = detail::member(credentials, "cookies");
  // An empty cookiesArray falls through to the legacy text; with neither present, no tool is
  // called.
  if (array && array->is_array() && !array->empty()) {
    diag("[ACCOUNT_RESTORE] Restoring " + std::to_string(array->size()) + " cookies via context.addCookies()...");
    script = account_restore::full_script(url, *array);
  } else if (legacy && legacy->is_string() && !legacy->get_ref<const std::string&>().empty()) {
    diag("[ACCOUNT_RESTORE] Restoring cookies via document.cookie (legacy)...");
    script = account_restore::legacy_script(legacy->get<std::string>());
  } else {
    return;
  }
  auto result = mcp::call_mcp_tool(mcp::browser::kPlaywrightServer, "browser_run_code", {{"code", script}});
  if (result) {
    diag("[ACCOUNT_RESTORE] Cookie restore result: " + std::string(core::utf8_truncate_bytes(*result, 100)));
  } else {
    diag("[ACCOUNT_RESTORE] Failed to restore cookies: " + result.error());
  }
}

void AiClient::try_restore_hosted_account_cookies(const std::shared_ptr<database::Database>& db,
                                                  const std::string& url) {
  if (!db) {
    diag("[ACCOUNT_RESTORE] No database access, skipping cookie restoration");
    return;
  }
  auto accounts = db->get_hosted_accounts();
  if (!accounts) {
    diag("[ACCOUNT_RESTORE] Failed to get hosted accounts: " + accounts.error());
    return;
  }
  auto target_host = host_of(url);
  if (!target_host) {
    diag("[ACCOUNT_RESTORE] Failed to parse URL: " + url);
    return;
  }
  const std::string target_root = extract_root_domain(*target_host);
  for (const auto& account : *accounts) {
    if (account.status != "authorized") continue;
    auto account_host = host_of(account.website_url);
    if (!account_host) continue;
    const std::string account_root = extract_root_domain(*account_host);
    diag("[ACCOUNT_RESTORE] Comparing domains: target='" + *target_host + "' (root: '" + target_root +
         "'), account='" + *account_host + "' (root: '" + account_root + "')");
    // Without the empty check, two empty roots would count as a match.
    if (target_root.empty() || target_root != account_root) continue;
    diag("[ACCOUNT_RESTORE] Found matching account: " + account.name + " (" + account.website_url + ")");
    if (account.credentials) {
      if (auto credentials = core::parse_json_value(*account.credentials)) inject_account_cookies(*credentials, url);
    }
    // The first matching account ends the search even when its credentials are absent or do not
    // parse; later accounts on the same domain are not tried.
    return;
  }
  diag("[ACCOUNT_RESTORE] No matching hosted account found for URL: " + url);
}

}  // namespace ai
