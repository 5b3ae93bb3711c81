#pragma once
// The model router: which registered model serves which scenario.
//
// Routes live in storage's ai_model_routing table, one row per scenario key;
// storage's get_model_for_scenario is what the loaders and the client
// factory ask, so a route takes effect with the next client that is built.
// This module reads and writes the routes for the settings page, keeps the
// page's routing mode (only stored, never consulted here), and runs
// automatic routing: the default model is shown the registry and asked to
// propose routes, which are then written and cached in brain_config.
//
// Every operation takes the storage handle and blocks on it; each storage
// call takes storage's lock for itself alone, so nothing here is atomic
// across steps. auto_route_models also blocks on one model call (with the
// provider's retries) and holds no lock meanwhile: call it on the blocking
// pool. Records are plain values.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "database/ai_models.h"
#include "database/handle.h"

namespace model_router {

using database::DbHandle;

// The scenarios every listing shows, in the order missing ones are added.
inline constexpr std::array<std::string_view, 8> kFixedScenarios = {
    "chat",           "logic_processing", "image_recognition", "image_generation",
    "voice_recognition", "voice_generation", "brain_thinking",   "scheduled",
};

// brain_config keys.
inline constexpr std::string_view kRoutingModeKey = "routing_mode";
inline constexpr std::string_view kAutoRouteResultKey = "auto_route_result";

// The records of automatic routing. Read from JSON: every key required, a key
// given twice refused, other keys ignored, and an array of the values in key
// order read as the same record. Written with the keys in field order.
struct TaskTypeDefinition {
  std::string key;
  std::string label;
  std::string description;
  bool operator==(const TaskTypeDefinition&) const = default;
};

struct ModelAssignment {
  std::string scenario;
  int64_t model_id = 0;  // a JSON integer; a fraction or a string is refused
  std::string model_name;  // as the answer gives it, never compared with the registry
  std::string reason;
  bool operator==(const ModelAssignment&) const = default;
};

struct AutoRouteResult {
  std::vector<TaskTypeDefinition> task_types;
  std::vector<ModelAssignment> assignments;
  bool operator==(const AutoRouteResult&) const = default;
};

void read_json(core::JsonReader& r, TaskTypeDefinition& t);
void read_json(core::JsonReader& r, ModelAssignment& a);
void read_json(core::JsonReader& r, AutoRouteResult& result);
void to_json(core::OrderedJson& j, const TaskTypeDefinition& t);
void to_json(core::OrderedJson& j, const ModelAssignment& a);
void to_json(core::OrderedJson& j, const AutoRouteResult& result);

// The stored routes (by scenario), then every fixed scenario that has no
// row of exactly that key, with no model.
Result<std::vector<database::AiModelRouting>> get_model_routing(const DbHandle& db);
// Replaces the scenario's row; no model sends it back to the default model.
Status set_model_routing(const DbHandle& db, const std::string& scenario, std::optional<int64_t> model_id);

// The stored mode as it was given; "auto" when none is stored or the read
// fails.
std::string get_routing_mode(const DbHandle& db);
// Any text is stored.
Status set_routing_mode(const DbHandle& db, const std::string& mode);

// The whole prompt of automatic routing for these models (in this order).
std::string build_auto_route_prompt(const std::vector<database::AiModel>& models);

// Reads the model's answer: a ```json fence, a plain fence, or the object
// among prose; the error text ends with the whole answer.
Result<AutoRouteResult> parse_auto_route_response(std::string_view answer);

// Writes one route per assignment, in order, unchecked; the first failing
// write stops the walk, the earlier ones stay written.
Status apply_route_result(const DbHandle& db, const AutoRouteResult& result);

// Stores the result as compact JSON under "auto_route_result".
Status cache_auto_route_result(const DbHandle& db, const AutoRouteResult& result);
// The cached result; none when absent, unreadable or the read fails.
std::optional<AutoRouteResult> get_cached_auto_route_result(const DbHandle& db);

// Automatic routing: the registry (at least two models) is shown to the
// configured default in one exchange that executes nothing; its answer is
// parsed, written route by route and cached.
Result<AutoRouteResult> auto_route_models(const DbHandle& db);

}  // namespace model_router
