#pragma once
// A fixture Feishu developer console and an organisation's app-review page,
// each on a fixture web server and reached under a .localhost host name that
// the browser sends to loopback. Pages are built from the state the test
// sets, at every request, so a reload shows what the page's own actions
// changed. The pages' actions (create an app, save a version, apply for a
// release, grant scopes, set the event mode, add events, approve) post to
// "/fixture/..." and are recorded like every request; the console's own API
// ("/developers/v1/...") answers {"code":0,"msg":"success"} unless the test
// scripts another reply for that path on site().
//
// Thread-safe: the servers read the state on their own threads.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

struct ConsoleApp {
  std::string id;  // "cli_..."
  std::string name;
  std::string secret;
};

struct ConsoleVersion {
  std::string version;
  std::string status;  // "待申请", "审核中", "已发布"
};

struct FeishuConsoleState {
  std::vector<ConsoleApp> apps;
  bool create_button = true;
  // False: the secret's show button does nothing.
  bool secret_revealable = true;
  // Set as window.csrfToken on every page; nullopt leaves it unset.
  std::optional<std::string> csrf_token = "fixture-csrf-token";
  // Set: every page but the log-in page needs the cookie "session" with this
  // value, and sends a browser without it to "/passport/login".
  std::optional<std::string> session;
  // The version page (one list, whatever the app).
  std::vector<ConsoleVersion> versions;
  enum class CreateVersion { enabled, disabled, absent } create_version = CreateVersion::enabled;
  bool revoke_dialog = true;
  // False: saving a version shows no dialog.
  bool save_dialog = true;
  // The auth page: the scopes listed as granted, the "开通权限" button and
  // the identifiers its dialog offers.
  std::set<std::string> granted;
  bool open_scope_button = true;
  std::vector<std::string> scope_choices = {"im:message.p2p_msg:readonly", "im:message:send_as_bot",
                                            "speech_to_text"};
  // The event page.
  bool long_connection = false;
  std::vector<std::string> events;
  bool add_event_disabled = false;
};

class FeishuConsole {
 public:
  explicit FeishuConsole(FeishuConsoleState state = {});

  // "http://feishu-console.localhost:<port>", for FEISHU_CONSOLE.
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }
  WebFixture& site() { return site_; }

  FeishuConsoleState state() const;
  void set(FeishuConsoleState state);

  // The page actions recorded, in order, as {"action", ...the posted body}.
  std::vector<nlohmann::json> actions() const;
  // Every recorded request whose target or body names `text`.
  std::vector<RecordedRequest> requests_naming(const std::string& text) const;

 private:
  FixtureReply serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  FeishuConsoleState state_;
  std::vector<nlohmann::json> actions_;
  int next_app_ = 1;
  WebFixture site_;
};

struct AuditRow {
  std::string app;
  std::string organisation;
  bool review_button = true;
};

// The admin console's review page at "/admin/appCenter/audit": a table of
// apps waiting for review; a row's "审核" button opens its detail page,
// whose "通过" and a confirmation approve that app.
class FeishuAuditPage {
 public:
  explicit FeishuAuditPage(std::vector<AuditRow> rows = {});

  // "http://feishu-admin.localhost:<port>/admin/appCenter/audit".
  std::string url() const;
  WebFixture& site() { return site_; }
  // New rows, none of them approved yet.
  void set_rows(std::vector<AuditRow> rows);
  std::vector<std::string> approved() const;

 private:
  FixtureReply serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<AuditRow> rows_;
  std::vector<std::string> approved_;
  WebFixture site_;
};

}  // namespace testing_support
