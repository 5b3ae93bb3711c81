#pragma once
// The intent classifier: how much prompt and tooling a chat request needs,
// so a simple question does not pay for the whole tool catalogue.
//
// Blocks on storage and, for messages that no rule settles, on one model
// call: call it on the blocking pool. May be called from several threads.
#include <memory>
#include <string>
#include <string_view>

#include "ai/client.h"
#include "core/cancel.h"
#include "database/handle.h"

namespace ai {

// Keyword rules, skill names, short messages, and otherwise one tool-less
// model call. Never fails (a failed call means Full). The model call ends at
// once when cancel fires (the result is then Full; the caller checks the
// token itself).
PromptLevel classify_intent(const database::DbHandle& db, const std::string& message,
                            const core::CancelToken& cancel = {});

// The classifier's system message.
extern const std::string_view kClassifierPrompt;

}  // namespace ai
