#pragma once
// Settings of one model endpoint (AiConfig) and the loaders that build them
// from storage.
//
// A registered model (the default one, or the one routed to a scenario)
// wins over the flat "ai_" settings keys; the system prompt, the memory
// mode and the enabled switch always come from the flat keys. The loaders
// never fail: a storage error or an unusable stored value leaves the
// default (or the value read before) in place. They read storage afresh on
// every call and hold no lock across reads, so a save running at the same
// moment may be seen half.
//
// Values are plain data; every function here may be called from any thread.
// The loaders block on storage: call them off the runtime threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace database {
class Database;
struct AiModel;
}  // namespace database

namespace ai {

enum class ApiFormat { openai, claude };
enum class MemoryMode { none, temporary, persistent };

// The public OpenAI API with its version path; also the default of the
// embedding endpoint.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.openai.com/v1";

struct AiConfig {
  bool enabled = false;
  ApiFormat api_format = ApiFormat::openai;
  std::string api_base_url{kDefaultApiBaseUrl};
  std::string api_key;
  std::string model = "gpt-3.5-turbo";
  float temperature = 0.7f;
  uint32_t max_tokens = 2000;
  std::string system_prompt = "你是一个友好的AI助手。";
  MemoryMode memory_mode = MemoryMode::temporary;
  // Why the stored key cannot be read (api_key is then ""): no request is
  // sent with these settings. Not part of the JSON form.
  std::optional<std::string> key_error;

  // Models that accept no temperature setting (the o1 and o3 families).
  bool requires_fixed_temperature() const;
};

std::string_view to_string(ApiFormat format);
std::string_view to_string(MemoryMode mode);

// The JSON form: the nine fields in declaration order, enumerations by name.
void to_json(core::OrderedJson& j, const AiConfig& config);
void to_json(core::Json& j, const AiConfig& config);
// Every field is required; an object or an array of the nine values.
void read_json(core::JsonReader& reader, AiConfig& config);
Status read_value(const core::JsonReader& ctx, ApiFormat& out);
Status read_value(const core::JsonReader& ctx, MemoryMode& out);

// The flat "ai_" settings keys over the defaults, read one by one in a fixed
// order; the model registry is not consulted. This is what the loaders
// answer when no model is registered. A null handle gives the defaults.
AiConfig load_flat_ai_config(const std::shared_ptr<database::Database>& db);

// The default model's settings, or the flat settings when no model is the
// default (or the registry cannot be read).
AiConfig load_ai_config_from_db(const std::shared_ptr<database::Database>& db);
// The settings of the model routed to the scenario (which falls back to the
// default model), else load_ai_config_from_db.
AiConfig load_ai_config_for_scenario(const std::shared_ptr<database::Database>& db,
                                     const std::string& scenario);
// The same; `complete` turns false when a read failed or the stored key
// cannot be opened (so the settings are not worth keeping).
AiConfig load_ai_config_for_scenario(const std::shared_ptr<database::Database>& db,
                                     const std::string& scenario, bool& complete);
// One registry record as settings: enabled, with the record's endpoint, and
// the global system prompt, memory mode and enabled switch read from the
// flat keys. A null handle leaves those three at their defaults.
AiConfig ai_model_to_config(const std::shared_ptr<database::Database>& db, const database::AiModel& model);

// The shortest decimal text that reads back as the same 32-bit value, with
// no exponent and no fraction part for whole numbers: 0.7 gives "0.7", 1.0
// gives "1". The JSON form writes the temperature as this decimal, so the
// page sees 0.7 rather than the float's exact binary value.
std::string temperature_text(float temperature);

// The flat-key parsers, exposed for the settings commands that write them.
// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<uint32_t> parse_max_tokens(std::string_view text);
// A decimal floating-point number without surrounding blanks.
std::optional<float> parse_temperature(std::string_view text);

// The settings forms refuse an endpoint address that does not begin with
// "http://" or "https://" (in any case, after white space) rather than
// store one every request would then fail on: this text, or success. The
// flat settings allow an empty address, which stands for the default one.
inline constexpr std::string_view kBaseUrlRefusal = "Base URL 必须以 http:// 或 https:// 开头";
Status check_base_url(std::string_view url);

}  // namespace ai
