// Moving the single-model settings of older versions (the "ai_" keys of
// app_config) into the AI model registry. Runs as the last schema step of
// every open; it reports nothing and never fails the open.
#include "database/impl.h"

namespace database {

void migrate_legacy_ai_config_inner(sql::Connection&, secrets::SecretBox&) {
  // Filled in together with the model registry (ai_models operations).
}

}  // namespace database
