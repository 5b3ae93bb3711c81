#pragma once
// Hosted-account commands: list, read, add and delete accounts, store
// credentials by hand, and the internal accounts of the two built-in
// developer portals and of skill platforms ("skill_" + skill name).
//
// Every result that carries an account shows its credentials document as a
// fixed placeholder (or null when none is stored): the document itself never
// reaches the page.
//
// The functions are synchronous and run on the main thread; each database
// operation takes the database lock for its own statement only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/adaptor.h"
#include "database/database.h"

namespace commands::account {

// What stands for a stored credentials document in command results.
inline constexpr const char* kCredentialsPlaceholder = "********";

// An account's address is the page the system's browser opens and the
// automated browsers load, so it must be a web address. The commands that
// store one refuse anything else with this text, and so do authorisation
// and the availability check of a row stored before the rule.
inline constexpr std::string_view kAddressRefusal =
    "网站地址必须以 http:// 或 https:// 开头并包含主机名，例如 https://example.com/login";
// The address without the white space around it, when that is a web
// address (core::http::web_address); else kAddressRefusal.
Result<std::string> account_address(std::string_view typed);

// The developer portals' start pages, built from the console entries of
// core/endpoints.h on each call so that tests can point them at a fixture.
std::string feishu_portal_url();
std::string dingtalk_portal_url();

struct InternalPlatform {
  std::string id;
  std::string name;
  std::string icon;
  std::string url;
  std::string description;
  std::string category;
  bool available = true;
  std::string status;
  std::optional<int64_t> account_id;
  bool operator==(const InternalPlatform&) const = default;
};
void to_json(core::OrderedJson& j, const InternalPlatform& p);

// A new account, stored with its address trimmed.
Result<int64_t> add_hosted_account(const DbHandle& db, database::HostedAccountInput input);
Result<std::vector<database::HostedAccount>> get_hosted_accounts(const DbHandle& db);
Result<std::optional<database::HostedAccount>> get_hosted_account(const DbHandle& db, int64_t id);
Status save_account_credentials(const DbHandle& db, int64_t id, const std::string& credentials);
std::vector<InternalPlatform> get_internal_platforms(const DbHandle& db);
Result<int64_t> add_internal_platform_account(const DbHandle& db, const std::string& platform,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& url);
Result<std::optional<database::HostedAccount>> get_platform_account(const DbHandle& db,
                                                                    const std::string& platform);

}  // namespace commands::account
