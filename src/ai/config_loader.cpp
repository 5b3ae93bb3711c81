// Building settings records from storage. Every key is its own storage call;
// a failed read counts as an absent key.
#include <nlohmann/json.hpp>

#include <utility>

#include "ai/config.h"
#include "ai/embedding.h"
#include "database/database.h"

namespace ai {

namespace {

// Set while a caller wants to know whether every read succeeded.
thread_local bool* complete_reads = nullptr;

// Does nothing unless the overload with `complete` is running on this thread. The flag is only
// ever lowered, so one failure holds for the whole load.
void read_failed() {
  if (complete_reads) *complete_reads = false;
}

// A failed read returns nothing, as the callers expect for a key that is not set; the difference
// shows only in the flag.
std::optional<std::string> read_key(database::Database& db, const std::string& key) {
  auto value = db.get_config_value(key);
  if (!value) {
    read_failed();
    return std::nullopt;
  }
  return std::move(*value);
}

// A secret setting: its plain value when it reads; the reason when its
// sealed value cannot be opened (the key is then "").
std::optional<std::string> read_secret(database::Database& db, const std::string& key,
                                       std::optional<std::string>& key_error) {
  auto value = db.get_secret_config_value(key);
  if (!value) {
    read_failed();
    return std::nullopt;
  }
  // The read itself worked, yet the load counts as incomplete, since the key cannot be used. The
  // reason goes to key_error and the value is still handed back.
  if (value->unreadable) {
    read_failed();
    key_error = std::move(value->unreadable);
  }
  return std::move(value->value);
}

// An empty stored text does not replace what the field already holds, so a cleared setting falls
// back to the default.
void take_if_non_empty(database::Database& db, const std::string& key, std::string& field) {
  if (auto v = read_key(db, key); v && !v->empty()) field = std::move(*v);
}

void read_memory_mode(database::Database& db, AiConfig& c) {
  if (auto v = read_key(db, "ai_memory_mode")) {
    // An unrecognised text selects temporary; only an unread key leaves the field alone.
    c.memory_mode = *v == "none"         ? MemoryMode::none
                    : *v == "persistent" ? MemoryMode::persistent
                                         : MemoryMode::temporary;
  }
}

void read_enabled(database::Database& db, AiConfig& c) {
  // Only the exact text "true" switches it on; "TRUE" or "1" switches it off.
  if (auto v = read_key(db, "ai_enabled")) c.enabled = *v == "true";
}

}  // namespace

AiConfig load_flat_ai_config(const std::shared_ptr<database::Database>& handle) {
  AiConfig c;
  if (!handle) return c;
  database::Database& db = *handle;
  read_enabled(db, c);
  if (auto v = read_key(db, "ai_api_format")) {
    c.api_format = *v == "claude" ? ApiFormat::claude : ApiFormat::openai;
  }
  take_if_non_empty(db, "ai_api_base_url", c.api_base_url);
  if (auto v = read_secret(db, "ai_api_key", c.key_error)) c.api_key = std::move(*v);
  take_if_non_empty(db, "ai_model", c.model);
  if (auto v = read_key(db, "ai_temperature")) {
    // Text that does not parse, such as "abc", keeps the default 0.7.
    if (auto t = parse_temperature(*v)) c.temperature = *t;
  }
  if (auto v = read_key(db, "ai_max_tokens")) {
    if (auto n = parse_max_tokens(*v)) c.max_tokens = *n;
  }
  take_if_non_empty(db, "ai_system_prompt", c.system_prompt);
  read_memory_mode(db, c);
  return c;
}

AiConfig ai_model_to_config(const std::shared_ptr<database::Database>& handle, const database::AiModel& m) {
  AiConfig c;
  // A registered model starts enabled. read_enabled below can still switch it off, so it has to
  // run after this line.
  c.enabled = true;
  c.api_format = m.api_format == "claude" ? ApiFormat::claude : ApiFormat::openai;
  // The record's texts are copied even when empty, unlike the flat keys, where an empty text keeps
  // the default.
  c.api_base_url = m.api_base_url;
  c.api_key = m.api_key;
  c.key_error = m.key_error;
  c.model = m.model;
  c.temperature = static_cast<float>(m.temperature);
  // Keeps the low 32 bits of the stored number: 4294967297 becomes 1.
  c.max_tokens = static_cast<uint32_t>(static_cast<uint64_t>(m.max_tokens));
  if (!handle) return c;
  database::Database& db = *handle;
  take_if_non_empty(db, "ai_system_prompt", c.system_prompt);
  read_memory_mode(db, c);
  read_enabled(db, c);
  return c;
}

AiConfig load_ai_config_from_db(const std::shared_ptr<database::Database>& handle) {
  if (handle) {
    auto model = handle->get_default_ai_model();
    if (!model) read_failed();
    // The outer result tells whether the read worked, the inner one whether a default model
    // exists. Both a failure and an absent model lead to the flat settings.
    if (model && *model) {
      // An unreadable key marks the load incomplete but does not cause a fallback; the caller gets
      // this model together with its key_error.
      if ((*model)->key_error) read_failed();
      return ai_model_to_config(handle, **model);
    }
  }
  return load_flat_ai_config(handle);
}

AiConfig load_ai_config_for_scenario(const std::shared_ptr<database::Database>& handle,
                                     const std::string& scenario) {
  if (handle) {
    auto model = handle->get_model_for_scenario(scenario);
    // The default model is tried next. Even if that succeeds, the flag stays lowered.
    if (!model) read_failed();
    if (model && *model) {
      if ((*model)->key_error) read_failed();
      return ai_model_to_config(handle, **model);
    }
  }
  return load_ai_config_from_db(handle);
}

AiConfig load_ai_config_for_scenario(const std::shared_ptr<database::Database>& handle,
                                     const std::string& scenario, bool& complete) {
  // `complete` is never set to true here, so the caller must do that beforehand. The previous
  // pointer is kept and put back, so an enclosing load on the same thread goes on reporting to its
  // own flag.
  bool* outer = std::exchange(complete_reads, &complete);
  AiConfig config = load_ai_config_for_scenario(handle, scenario);
  complete_reads = outer;
  return config;
}

EmbeddingConfig load_embedding_config_from_db(const std::shared_ptr<database::Database>& handle) {
  EmbeddingConfig c;
  if (!handle) return c;
  database::Database& db = *handle;
  // An absent or failed read compares unequal to "false", so the main endpoint's address and key
  // are the default choice.
  if (read_key(db, "embedding_use_main_config") == "false") {
    take_if_non_empty(db, "embedding_api_base_url", c.api_base_url);
    // An empty dedicated key leaves the field as it was; it does not fall back to the main key.
    if (auto v = read_secret(db, "embedding_api_key", c.key_error); v && !v->empty()) c.api_key = std::move(*v);
  } else {
    take_if_non_empty(db, "ai_api_base_url", c.api_base_url);
    if (auto v = read_secret(db, "ai_api_key", c.key_error)) c.api_key = std::move(*v);
  }
  take_if_non_empty(db, "embedding_model", c.model);
  return c;
}

}  // namespace ai
