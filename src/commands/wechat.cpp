// The WeChat web channel's commands: the sessions of wechat/wechat.h, their
// messages and the register of processed message texts.
//
// The session and message commands block for as long as a browser launch, a page load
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

// The default account's form of start_account: both end in the same manager call, so a change to
// one should be checked against the other.
Result<wechat::WechatStatus> start_login(Accounts in) {
  return wechat_manager(in)->start_wechat_login_for_account(std::string(kDefaultAccount));
}
// The id may be absent. It is passed on that way, and which account is then used is the manager's
// decision.
Result<wechat::WechatStatus> start_account(Accounts in, std::optional<std::string> account_id) {
  return wechat_manager(in)->start_wechat_login_for_account(std::move(account_id));
}
Result<wechat::WechatStatus> check_login(Accounts in) {
  return wechat_manager(in)->check_wechat_login_for_account(kDefaultAccount);
}
// Unlike a start, a check needs an id; there is no fallback to the default account at this level.
Result<wechat::WechatStatus> check_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->check_wechat_login_for_account(account_id);
}
// Stops the default account alone; a session under another id is stopped through stop_account.
Status stop_default(Accounts in) { return wechat_manager(in)->stop_wechat_for_account(kDefaultAccount); }
Status stop_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->stop_wechat_for_account(account_id);
}
Result<wechat::WechatStatus> status_default(Accounts in) {
  return wechat_manager(in)->get_wechat_status_for_account(kDefaultAccount);
}
// Reads through a different manager call than check_account, so the two commands are not
// interchangeable.
Result<wechat::WechatStatus> status_account(Accounts in, const std::string& account_id) {
  return wechat_manager(in)->get_wechat_status_for_account(account_id);
}
Result<std::vector<wechat::WechatStatus>> all_accounts(Accounts in) {
  return wechat_manager(in)->get_all_wechat_status();
}
// The page gives just the text; the recipient account is fixed here.
Status send_default(Accounts in, const std::string& message) {
  return wechat_manager(in)->send_wechat_message_to_account(kDefaultAccount, message);
}
Status send_account(Accounts in, const std::string& account_id, const std::string& message) {
  return wechat_manager(in)->send_wechat_message_to_account(account_id, message);
}
// Takes no account, so the page cannot narrow the poll; what is covered is up to the manager.
Result<std::vector<wechat::WechatMessage>> poll(Accounts in) { return wechat_manager(in)->poll_wechat_messages(); }
// Concerns the manager's own message cache. The register of processed texts lives in the database
// and is cleared by its own command, so resetting one leaves the other as it was.
Status reset_cache(Accounts in) { return wechat_manager(in)->reset_message_cache(); }
Result<std::string> raw_messages(Accounts in) { return wechat_manager(in)->get_raw_messages(); }
Result<std::string> debug_info(Accounts in) { return wechat_manager(in)->get_page_debug_info(); }

}  // namespace

// Binds the page's command names to the functions above. Most actions come in pairs, one for the
// default account without an id and one that takes "accountId". The argument names are what the
// page sends, so renaming one breaks its callers.
void register_wechat_commands(CommandTable& table) {
  table.add("start_wechat_login", Kind::blocking, handler(&start_login, services));
  // The one row where "accountId" is optional, in line with start_account's parameter.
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
  table.add("send_wechat_message", Kind::blocking, handler(&send_default, services, arg<std::string>("message")));
  // Both arguments are strings, so swapping them would compile and send the id as the text; the
  // order has to be that of send_account.
  table.add("send_to_wechat_account", Kind::blocking,
            handler(&send_account, services, arg<std::string>("accountId"), arg<std::string>("message")));
  table.add("poll_wechat_messages", Kind::blocking, handler(&poll, services));
  table.add("reset_wechat_cache", Kind::blocking, handler(&reset_cache, services));
  table.add("get_wechat_raw_messages", Kind::blocking, handler(&raw_messages, services));
  table.add("get_wechat_debug_info", Kind::blocking, handler(&debug_info, services));

  using D = database::Database;
  // The rows from here on go straight to the database, with no function in between. The text given
  // with each is the lead of its failure message.
  table.add("clear_processed_wechat_messages", Kind::sync,
            db_row(&D::clear_processed_messages, "Failed to clear: "));
  // The message text is the whole key: neither account nor sender is given, so two equal texts
  // from different chats count as the same message.
  table.add("mark_wechat_message_processed", Kind::sync,
            db_row(&D::mark_wechat_message_processed, "Failed to mark message: ", arg<std::string>("content")));
  // Has to be asked with the same text that was marked, as there is nothing else to recognise the
  // message by.
  table.add("is_wechat_message_processed", Kind::sync,
            db_row(&D::is_wechat_message_processed, "Failed to check message: ", arg<std::string>("content")));
}

}  // namespace commands
