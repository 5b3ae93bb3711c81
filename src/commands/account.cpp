/*
 * Checks, stores and reads hosted accounts and registers the commands that do so. Both ways of
 * adding an account pass its address through account_address before the database sees it, and the
 * functions that return accounts pass them through masked, so credentials go in but come out as a
 * placeholder. The built-in platforms join a fixed table with the account row found under the same
 * platform id. No state is kept here: what changes lives in the database behind the handle.
 */
#include "commands/account.h"

#include <nlohmann/json.hpp>

#include "commands/account_browser.h"
#include "commands/registry.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/text.h"

namespace commands::account {

namespace {

// url is a function pointer, so the table can be constexpr although the address is put together at
// run time.
struct FixedPlatform {
  const char* id;
  const char* name;
  const char* icon;
  std::string (*url)();
  const char* description;
};

// The id is also the key under which the platform's account is looked up and stored. Changing one
// would leave existing rows unmatched, and the platform would show as unauthorized again.
constexpr FixedPlatform kPlatforms[] = {
    {"feishu", "飞书开放平台", "\U0001F535", &feishu_portal_url, "接入飞书机器人，自动回复飞书消息"},
    {"dingtalk", "钉钉开放平台", "\U0001F537", &dingtalk_portal_url, "接入钉钉机器人，自动回复钉钉消息"},
};

// Null means the platform is not built in; the caller then has to supply the name and address
// itself. The pointer refers to a static table and stays valid.
const FixedPlatform* fixed_platform(const std::string& id) {
  for (const auto& p : kPlatforms) {
    if (id == p.id) return &p;
  }
  return nullptr;
}

// Works on its own copy, so the stored row is untouched. Missing credentials stay missing, which
// lets the page tell an account without credentials from one that has them.
database::HostedAccount masked(database::HostedAccount a) {
  if (a.credentials) a.credentials = kCredentialsPlaceholder;
  return a;
}

// Lets a lookup that found nothing pass through unchanged. The inner call gets a plain account and
// so picks the overload above.
std::optional<database::HostedAccount> masked(std::optional<database::HostedAccount> a) {
  if (a) return masked(std::move(*a));
  return a;
}

}  // namespace

Result<std::string> account_address(std::string_view typed) {
  // The trimmed view points into the caller's text, hence the copy into a new string on return.
  // The check runs on the trimmed form, so surrounding white space alone doesn't cause a refusal.
  const std::string_view address = core::trim_white_space(typed);
  if (!core::http::web_address(address)) return fail(std::string(kAddressRefusal));
  return std::string(address);
}

std::string feishu_portal_url() { return core::endpoint_url(core::kFeishuConsole) + "/app"; }
std::string dingtalk_portal_url() { return core::endpoint_url(core::kDingtalkConsole) + "/"; }

void to_json(core::OrderedJson& j, const InternalPlatform& p) {
  j = core::OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["icon"] = p.icon;
  j["url"] = p.url;
  j["description"] = p.description;
  j["category"] = p.category;
  j["available"] = p.available;
  j["status"] = p.status;
  j["account_id"] = p.account_id;
}

// The input is taken by value so that its address can be replaced by the trimmed one before the
// insert. A refused address returns before the database is touched.
Result<int64_t> add_hosted_account(const DbHandle& db, database::HostedAccountInput input) {
  auto address = account_address(input.website_url);
  if (!address) return fail(address.error());
  input.website_url = std::move(*address);
  return db->add_hosted_account(input);
}

Result<std::vector<database::HostedAccount>> get_hosted_accounts(const DbHandle& db) {
  auto rows = db->get_hosted_accounts();
  if (!rows) return fail(rows.error());
  // Each row is moved out, masked and put back in its place, so the order of the rows is kept.
  for (auto& a : *rows) a = masked(std::move(a));
  return rows;
}

Result<std::optional<database::HostedAccount>> get_hosted_account(const DbHandle& db, int64_t id) {
  auto a = db->get_hosted_account(id);
  // A failed read is an error, whereas an unknown id is a success holding no account; callers have
  // to test both levels.
  if (!a) return fail(a.error());
  return masked(std::move(*a));
}

// Storing credentials by hand also sets the status to "authorized" in the same call, and that is
// the status get_internal_platforms then shows for a platform's account.
Status save_account_credentials(const DbHandle& db, int64_t id, const std::string& credentials) {
  return db->update_hosted_account_credentials(id, credentials, "authorized");
}

// Returns one entry for each built-in platform, whether or not it has an account. An entry starts
// as "unauthorized" without an account id, and a row found for the platform replaces both values.
std::vector<InternalPlatform> get_internal_platforms(const DbHandle& db) {
  std::vector<InternalPlatform> out;
  for (const auto& p : kPlatforms) {
    InternalPlatform entry{p.id, p.name, p.icon, p.url(), p.description, "dev", true, "unauthorized",
                           std::nullopt};
    // A failed look-up shows the platform as not yet authorised.
    if (auto found = db->get_account_by_platform(p.id); found && *found) {
      entry.account_id = (*found)->id;
      entry.status = (*found)->status;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Asking again for a platform that already has an account returns the existing id and ignores the
// name and address given. Otherwise a new account is built, from the fixed table for a built-in
// platform or from the caller's values for any other.
Result<int64_t> add_internal_platform_account(const DbHandle& db, const std::string& platform,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& url) {
  if (auto found = db->get_account_by_platform(platform); found && *found) return (*found)->id;
  database::HostedAccountInput input;
  // For a built-in platform the table wins, so a name or address sent along has no effect.
  if (const auto* fixed = fixed_platform(platform)) {
    input.name = fixed->name;
    input.website_url = fixed->url();
  } else {
    // Name and address are both required here, and the name is checked first, so a call lacking
    // both reports the name.
    if (!name) return fail("技能平台 " + platform + " 需要提供名称");
    if (!url) return fail("技能平台 " + platform + " 需要提供 URL");
    input.name = *name;
    input.website_url = *url;
  }
  // Every stored address passes the one rule, the consoles' included.
  auto address = account_address(input.website_url);
  if (!address) return fail(address.error());
  input.website_url = std::move(*address);
  input.account_type = "internal";
  // Stored as the lookup key, which is how the next call for this platform finds the account
  // instead of adding a second one.
  input.platform = platform;
  return db->add_hosted_account(input);
}

// A platform without an account gives a success holding nothing; an error means that the lookup
// itself failed.
Result<std::optional<database::HostedAccount>> get_platform_account(const DbHandle& db,
                                                                    const std::string& platform) {
  auto a = db->get_account_by_platform(platform);
  if (!a) return fail(a.error());
  return masked(std::move(*a));
}

}  // namespace commands::account

namespace commands {

// The command and argument names are what callers use, so renaming one here breaks them even
// though the code still compiles.
void register_account_commands(CommandTable& table) {
  using namespace account;
  table.add("get_hosted_accounts", Kind::sync, handler(&get_hosted_accounts, db));
  table.add("get_hosted_account", Kind::sync, handler(&get_hosted_account, db, arg<int64_t>("id")));
  table.add("add_hosted_account", Kind::sync,
            handler(&add_hosted_account, db, arg<database::HostedAccountInput>("input")));
  // Goes straight to the database method, as a deletion has no address to check and no account to
  // mask.
  table.add("delete_hosted_account", Kind::sync,
            db_row(&database::Database::delete_hosted_account, "", arg<int64_t>("id")));
  table.add("save_account_credentials", Kind::sync,
            handler(&save_account_credentials, db, arg<int64_t>("id"), arg<std::string>("credentials")));
  table.add("get_internal_platforms", Kind::sync, handler(&get_internal_platforms, db));
  // Name and url are optional at this level because built-in platforms don't need them; the
  // function itself demands them for other platforms.
  table.add("add_internal_platform_account", Kind::sync,
            handler(&add_internal_platform_account, db, arg<std::string>("platform"),
                    opt<std::string>("name"), opt<std::string>("url")));
  table.add("get_platform_account", Kind::sync,
            handler(&get_platform_account, db, arg<std::string>("platform")));
  register_browser_account_commands(table);
}

}  // namespace commands
