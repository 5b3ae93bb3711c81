#pragma once
// Commands of the model registry and of the routing of scenarios to models.
// All of them are synchronous and run on the main thread, one storage call
// (or two) each, except "test_ai_model_connection" and "trigger_auto_routing":
// those are asynchronous and block their thread of the blocking pool on one
// model call that executes nothing from the answer.
// Keys go to the page masked (by AiModel's JSON form); a masked key that
// comes back is never stored.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/adaptor.h"
#include "core/result.h"
#include "database/ai_models.h"

namespace commands::ai_model {

// Adding and updating refuse a base URL that is not http(s) with
// ai::kBaseUrlRefusal and store nothing. The list, deleting and the default
// are storage rows of their own.
Result<int64_t> add_ai_model(const DbHandle& db, const database::AiModelInput& input);
// A masked key keeps the stored one; an id without a row changes nothing.
Status update_ai_model(const DbHandle& db, int64_t id, database::AiModelInput input);

// The connection test's message to one registered model, through a bare
// client for it; answers the model's reply, or the factory's text when no
// model has the id (nothing is sent then).
Result<std::string> test_ai_model_connection(const DbHandle& db, int64_t model_id);

}  // namespace commands::ai_model
