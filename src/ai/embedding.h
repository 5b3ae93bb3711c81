#pragma once
// Embeddings: the settings of the embedding endpoint and the one call that
// turns a text into its vector.
//
// get_embedding builds its own HTTP client (call_limits().embedding, 30 s,
// for the whole request) and makes exactly one attempt; it blocks, so call
// it on the blocking pool, and a cancel of its token ends it at once.
// Every function may be called from any thread at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/config.h"
#include "core/cancel.h"
#include "core/result.h"

namespace database {
class Database;
}

namespace ai {

struct EmbeddingConfig {
  std::string api_base_url{kDefaultApiBaseUrl};
  std::string api_key;
  std::string model = "text-embedding-3-small";
  // Why the stored key cannot be read: get_embedding then sends nothing.
  std::optional<std::string> key_error;
};

// The embedding settings as stored now: an endpoint of its own only when
// "embedding_use_main_config" is exactly "false", else the flat "ai_" base
// URL and key (the model registry is not consulted). Never fails; a null
// handle gives the defaults.
EmbeddingConfig load_embedding_config_from_db(const std::shared_ptr<database::Database>& db);

// The vector of `text` from an OpenAI-style embeddings endpoint. Its length
// is not checked here; the vector store compares it with its dimension.
Result<std::vector<float>> get_embedding(const EmbeddingConfig& config, std::string_view text,
                                         const core::CancelToken& cancel = {});

}  // namespace ai
