#pragma once
// The DingTalk one-click app setup: in the "playwright" server's browser it
// restores the console log-in from the hosted account (or waits for the QR
// scan), picks the organisation, makes sure it grants development rights,
// finds or creates the app "SorvaneBot", reads its credentials and hands
// over to finish_setup. Every line it logs has the app secret masked.
//
// Blocks for minutes (fixed pauses, the QR wait, the browser calls): run it
// on the blocking pool, one setup at a time.
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"
#include "dingtalk/dingtalk_client.h"
#include "dingtalk/setup_answers.h"
#include "dingtalk/setup_finish.h"

namespace dingtalk {

struct SetupAppOptions {
  // The pauses of this flow and of finish_setup come from finish.clock.
  FinishSetupOptions finish;
};

Result<DingTalkConfig> setup_dingtalk_app_via_browser(const database::DbHandle& db,
                                                      const SetupAppOptions& options = {});

// What the "setup_dingtalk_app" command of that services set runs the flow
// with: the defaults in the program, a test's clock and work directory in
// tests.
SetupAppOptions command_setup_options(const core::Services& services);
void set_command_setup_options(core::Services& services, const SetupAppOptions& options);

// The flow's page scripts by file name, with the run's values bound.
Result<std::string> setup_script(std::string_view file);
Result<std::string> org_select_script(std::string_view org_name);
// Empty when the stored text is not JSON: then nothing is injected.
std::string cookie_script(std::string_view credentials);

}  // namespace dingtalk
