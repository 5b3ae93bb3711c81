// The WeChat web channel's commands: the sessions of wechat/wechat.h and the
// register of processed message texts.
//
// The session commands block for as long as a browser launch, a page load
// and the registry lock take, so they are blocking rows: synchronous to the
// page, served on the blocking pool. The register's rows are quick storage
// calls on the main thread.
#include <optional>
#include <string>

#include "commands/registry.h"
#include "core/services.h"
#include "database/database.h"
#include "wechat/wechat.h"

namespace commands {

namespace {

using wechat::kDefaultAccount;
using wechat::wechat_manager;
using Accounts = std::reference_wrapper<core::Services>;

Result<wechat::WechatStatus> start_login(Accounts in) {
  return wechat_manager(in)->start_wechat_login_for_account(std::string(kDefaultAccount));
}
Result<wechat::WechatStatus> start_account(Accounts in, std::optional<std::string> account_id) {
  return wechat_manager(in)->start_wechat_login_for_account(std::move(account_id));
}
Result<wechat::WechatStatus> check_login(Accounts in) {
  return wechat_manager(in)->check_wechat_login_for_account(kDefaultAccount);
}
Result<wechat::WechatStatus> check_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->check_wechat_login_for_account(account_id);
}
Status stop_default(Accounts in) { return wechat_manager(in)->stop_wechat_for_account(kDefaultAccount); }
Status stop_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->stop_wechat_for_account(account_id);
}
Result<wechat::WechatStatus> status_default(Accounts in) {
  return wechat_manager(in)->get_wechat_status_for_account(kDefaultAccount);
}
Result<wechat::WechatStatus> status_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->get_wechat_status_for_account(account_id);
}
Result<std::vector<wechat::WechatStatus>> all_accounts(Accounts in) {
  return wechat_manager(in)->get_all_wechat_status();
}

}  // namespace

void register_wechat_commands(CommandTable& table) {
  table.add("start_wechat_login", Kind::blocking, handler(&start_login, services));
  table.add("start_wechat_account", Kind::blocking,
            handler(&start_account, services, opt<std::string>("accountId")));
  table.add("check_wechat_login", Kind::blocking, handler(&check_login, services));
  table.add("check_wechat_account", Kind::blocking,
            handler(&check_account, services, arg<std::string>("accountId")));
  table.add("stop_wechat", Kind::blocking, handler(&stop_default, services));
  table.add("stop_wechat_account", Kind::blocking, handler(&stop_account, services, arg<std::string>("accountId")));
  table.add("get_wechat_status", Kind::blocking, handler(&status_default, services));
  table.add("get_wechat_account_status", Kind::blocking,
            handler(&status_account, services, arg<std::string>("accountId")));
  table.add("get_all_wechat_accounts", Kind::blocking, handler(&all_accounts, services));

  using D = database::Database;
  table.add("clear_processed_wechat_messages", Kind::sync,
            db_row(&D::clear_processed_messages, "Failed to clear: "));
  table.add("mark_wechat_message_processed", Kind::sync,
            db_row(&D::mark_wechat_message_processed, "Failed to mark message: ", arg<std::string>("content")));
  table.add("is_wechat_message_processed", Kind::sync,
            db_row(&D::is_wechat_message_processed, "Failed to check message: ", arg<std::string>("content")));
}

}  // namespace commands
