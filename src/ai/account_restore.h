#pragma once
// The scripts the hosted-account cookie restore runs in the automated
// browser. Every outside value (the page address, the stored cookies) is
// written into the script as a JSON string or array literal, so no address
// or cookie text can end its literal and run as code.
#include <string>

#include "core/json.h"

namespace ai::account_restore {

// Adds the cookies to the browser context, opens the address (15 s) and
// waits for the network to settle (5 s, else 1 s).
std::string full_script(const std::string& url, const core::Json& cookies);
// Sets each "name=value" pair of the older cookie text through
// document.cookie in the current page; line feeds are dropped first.
std::string legacy_script(const std::string& cookie_text);

}  // namespace ai::account_restore
