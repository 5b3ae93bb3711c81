// hosted_accounts. The credentials document carries live session cookies, so
// it is sealed before it is written and opened again on the way out.
#include "core/time.h"
#include "database/impl.h"

#include <nlohmann/json.hpp>

namespace database {

// Keeps hosted accounts in their table and turns them to and from JSON. Each Database method takes
// the lock first and holds it until it returns, so its statement and any sealing or opening happen
// under it. add_hosted_account creates a row without credentials, and
// update_hosted_account_credentials later seals and stores them. The three lookups share one
// column list and read_account, which opens the credentials, so callers receive them in plain
// form.
void to_json(core::OrderedJson& j, const HostedAccount& a) {
  j = core::OrderedJson::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["website_url"] = a.website_url;
  j["credentials"] = a.credentials;
  j["status"] = a.status;
  j["account_type"] = a.account_type;
  j["platform"] = a.platform;
  j["last_check_at"] = a.last_check_at;
  j["last_check_result"] = a.last_check_result;
  j["created_at"] = a.created_at;
  j["updated_at"] = a.updated_at;
}

void read_json(core::JsonReader& r, HostedAccountInput& in) {
  r.record("struct HostedAccountInput").no_duplicates();
  // account_type may be left out here; add_hosted_account then stores "custom".
  r.req("name", in.name)
      .req("website_url", in.website_url)
      .opt("account_type", in.account_type)
      .opt("platform", in.platform);
}

namespace {

// A macro so that each statement stays one literal.
#define ACCOUNT_SELECT                                                                     \
  "SELECT id, name, website_url, credentials, status, account_type, platform, last_check_at, " \
  "last_check_result, created_at, updated_at FROM hosted_accounts "

// The column numbers follow the order in ACCOUNT_SELECT, so a change to either must be made in
// both.
HostedAccount read_account(sql::Row& r, secrets::SecretBox& box) {
  HostedAccount a;
  a.id = r.i64(0);
  a.name = r.text(1);
  a.website_url = r.text(2);
  // Held as stored until the other columns have been read; opened only further down.
  auto stored = r.opt_text(3);
  a.status = r.text(4);
  // A null type reads as "custom", the same default the insert uses.
  a.account_type = r.opt_text(5).value_or("custom");
  a.platform = r.opt_text(6);
  a.last_check_at = r.opt_text(7);
  a.last_check_result = r.opt_text(8);
  a.created_at = r.text(9);
  a.updated_at = r.text(10);
  // Opening is tried only on a row that read without error, so an earlier column error is not
  // replaced by a later one.
  if (r.ok()) {
    auto plain = box.open_opt(stored);
    if (plain) {
      a.credentials = std::move(*plain);
    } else {
      // This function returns a bare account, so a failure to open is passed on through the row.
      r.set_error(plain.error());
    }
  }
  return a;
}

}  // namespace

Result<int64_t> Database::add_hosted_account(const HostedAccountInput& input) {
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  // ?5 is bound once and used twice, so created_at and updated_at start out equal.
  auto r = conn.execute(
      "INSERT INTO hosted_accounts (name, website_url, account_type, platform, status, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)",
      input.name, input.website_url, input.account_type.value_or("custom"), input.platform, now);
  if (!r) return fail(r.error());
  // Still under the lock taken above, so no other insert made through it can change the last row
  // id in between.
  return conn.last_insert_rowid();
}

Result<std::vector<HostedAccount>> Database::get_hosted_accounts() {
  auto [lock, conn] = impl_->locked();
  auto& box = impl_->secrets;
  return conn.query_list<HostedAccount>(ACCOUNT_SELECT "ORDER BY id DESC",
                                        [&](sql::Row& r) { return read_account(r, box); });
}

// A missing id is an empty optional, not an error; errors are left for a failed query or
// credentials that do not open.
Result<std::optional<HostedAccount>> Database::get_hosted_account(int64_t id) {
  auto [lock, conn] = impl_->locked();
  auto& box = impl_->secrets;
  return conn.query_opt<HostedAccount>(ACCOUNT_SELECT "WHERE id = ?1",
                                       [&](sql::Row& r) { return read_account(r, box); }, id);
}

Status Database::update_hosted_account_credentials(int64_t id, const std::string& credentials,
                                                   const std::string& status) {
  auto [lock, conn] = impl_->locked();
  // Sealing comes before the UPDATE, so if it fails the row keeps its old credentials and status.
  auto sealed = impl_->secrets.seal(credentials);
  if (!sealed) return fail(sealed.error());
  auto r = conn.execute(
      "UPDATE hosted_accounts SET credentials = ?1, status = ?2, updated_at = ?3 WHERE id = ?4", *sealed,
      status, core::now_rfc3339(), id);
  // An UPDATE that matches no row is no error in SQL, and the count is not looked at, so an
  // unknown id also returns success.
  if (!r) return fail(r.error());
  return {};
}

Status Database::update_hosted_account_status(int64_t id, const std::string& status) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute("UPDATE hosted_accounts SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
                        core::now_rfc3339(), id);
  if (!r) return fail(r.error());
  return {};
}

Status Database::update_hosted_account_check_result(int64_t id, const std::string& result,
                                                    const std::string& status) {
  auto [lock, conn] = impl_->locked();
  // One timestamp, ?1, fills both last_check_at and updated_at, so they match after a check.
  // Credentials are left alone.
  auto r = conn.execute(
      "UPDATE hosted_accounts SET last_check_at = ?1, last_check_result = ?2, status = ?3, "
      "updated_at = ?1 WHERE id = ?4",
      core::now_rfc3339(), result, status, id);
  if (!r) return fail(r.error());
  return {};
}

Status Database::delete_hosted_account(int64_t id) {
  auto [lock, conn] = impl_->locked();
  // Deleting an id that is already gone succeeds too.
  auto r = conn.execute("DELETE FROM hosted_accounts WHERE id = ?1", id);
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<HostedAccount>> Database::get_account_by_platform(const std::string& platform) {
  auto [lock, conn] = impl_->locked();
  auto& box = impl_->secrets;
  // Only rows typed 'internal' qualify, so an account stored with the default "custom" is not
  // found here. If several share a platform, the lowest id wins: of ids 3 and 8, 3 is returned.
  return conn.query_opt<HostedAccount>(
      ACCOUNT_SELECT "WHERE platform = ?1 AND account_type = 'internal' ORDER BY id LIMIT 1",
      [&](sql::Row& r) { return read_account(r, box); }, platform);
}

#undef ACCOUNT_SELECT

}  // namespace database
