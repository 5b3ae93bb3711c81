#pragma once
// Records of the AI model registry (ai_models) and of the routing of usage
// scenarios to models (ai_model_routing); the operations are a section of
// Database (database.h, ai_models.cpp). Plain values.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace database {

// A stored model endpoint. api_key is the plain key inside the process; its
// JSON form (what the page receives) carries it masked by core::mask_key.
struct AiModel {
  int64_t id = 0;
  std::string name;
  std::string api_format;  // "openai" or "claude" to the AI engine; any text here
  std::string api_base_url;
  std::string api_key;
  std::string model;
  double temperature = 0.7;
  int64_t max_tokens = 2000;
  bool is_default = false;  // the stored value is exactly 1
  std::string created_at;
  std::string updated_at;
  // Set when the stored key cannot be opened (api_key is then ""); never
  // written to JSON.
  std::optional<std::string> key_error;
  bool operator==(const AiModel&) const = default;
};
// Keys in field order, api_key masked.
void to_json(core::OrderedJson& j, const AiModel& m);

// What a caller gives to add or update a model. From JSON all seven keys
// are required, in this order; a key given twice is refused and other keys
// are ignored. An api_key containing "..." is a masked key sent back by the
// page: an update then keeps the stored key.
struct AiModelInput {
  std::string name;
  std::string api_format;
  std::string api_base_url;
  std::string api_key;
  std::string model;
  double temperature = 0.7;
  int64_t max_tokens = 2000;
  bool operator==(const AiModelInput&) const = default;
};
void read_json(core::JsonReader& r, AiModelInput& input);

// One route with the name of its model; model_name is none when the route
// holds no model or the model row is gone.
struct AiModelRouting {
  std::string scenario;
  std::optional<int64_t> model_id;
  std::optional<std::string> model_name;
  bool operator==(const AiModelRouting&) const = default;
};
void to_json(core::OrderedJson& j, const AiModelRouting& r);

}  // namespace database
