#pragma once
// The Feishu one-click app setup: in the console of the hosted "feishu"
// account, in the browser of the "playwright" server, it reuses or creates
// the app "SorvaneBot", reads its credentials, enables the bot, grants the
// message permissions, switches events to the long connection, stores the
// credentials and starts that connection, releases version 1.0.0 and
// approves it on the organisation's review page ("feishu_audit_page_url").
// Only the session, the app and its credentials must work out; every later
// step that fails leaves a warning and the run goes on.
//
// setup_feishu_app_via_browser blocks for minutes (browser calls and the
// pauses between them): run it on the blocking pool, one setup at a time.
// The App Secret and the console's CSRF token are masked in every line it
// writes to the logs table, the setup file and standard error.
#include <memory>

#include "core/clock.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"
#include "feishu/feishu_client.h"

namespace feishu {

class FeishuWSManager;

struct SetupAppOptions {
  // Serves the pauses between steps and the checks of the long connection.
  core::Clock* clock = &core::real_clock();
  // Null: the current services set's feishu_manager().
  std::shared_ptr<FeishuWSManager> manager;
};

// The app's credentials, without a verification token or an encrypt key.
Result<FeishuConfig> setup_feishu_app_via_browser(const database::DbHandle& db, const SetupAppOptions& options = {});

// What the "setup_feishu_app" command of that services set runs the flow
// with: the defaults in the program, a test's clock and manager in tests.
SetupAppOptions command_setup_options(const core::Services& services);
void set_command_setup_options(core::Services& services, const SetupAppOptions& options);

}  // namespace feishu
