// Routes, routing mode, the records of automatic routing, its prompt, and
// the writing and caching of its result.
#include "model_router/model_router.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "database/database.h"

namespace model_router {

namespace {

// Reads a record written as an array of its values in key order.
template <class... Fields>
void read_array_form(core::JsonReader& r, std::string_view name, Fields&... fields) {
  const core::Json& node = r.node();
  constexpr std::size_t kFields = sizeof...(Fields);
  // The count is checked before any element is touched, because the indexing below relies on it.
  // Two values given for TaskTypeDefinition fail with "invalid length 2, expected struct
  // TaskTypeDefinition with 3 elements" and leave the fields as they were.
  if (node.size() != kFields) {
    r.fail("invalid length " + std::to_string(node.size()) + ", expected " + std::string(name) + " with " +
           std::to_string(kFields) + " elements");
    return;
  }
  std::size_t i = 0;
  // The fold below calls this on the fields from left to right, so the argument order at the call
  // sites is the array's order. After a failed element the remaining ones are skipped and their
  // fields keep their old values.
  auto at = [&](auto& out) {
    const std::size_t index = i++;
    if (!r.ok()) return;
    core::JsonReader child(node[index], core::child_path(r.path(), index), r.doc());
    if (auto s = read_value(child, out); !s) r.fail(s.error());
  };
  (at(fields), ...);
}

}  // namespace

void read_json(core::JsonReader& r, TaskTypeDefinition& t) {
  // The array form goes by position alone: all three values are strings, so swapping two arguments
  // here would swap their contents without an error.
  if (r.node().is_array()) return read_array_form(r, "struct TaskTypeDefinition", t.key, t.label, t.description);
  r.record("struct TaskTypeDefinition")
      .no_duplicates()
      .req("key", t.key)
      .req("label", t.label)
      .req("description", t.description);
}

void read_json(core::JsonReader& r, ModelAssignment& a) {
  if (r.node().is_array()) {
    return read_array_form(r, "struct ModelAssignment", a.scenario, a.model_id, a.model_name, a.reason);
  }
  r.record("struct ModelAssignment")
      .no_duplicates()
      .req("scenario", a.scenario)
      .req("model_id", a.model_id)
      .req("model_name", a.model_name)
      .req("reason", a.reason);
}

void read_json(core::JsonReader& r, AutoRouteResult& result) {
  if (r.node().is_array()) {
    return read_array_form(r, "struct AutoRouteResult", result.task_types, result.assignments);
  }
  r.record("struct AutoRouteResult")
      .no_duplicates()
      .req("task_types", result.task_types)
      .req("assignments", result.assignments);
}

void to_json(core::OrderedJson& j, const TaskTypeDefinition& t) {
  // Starting from a fresh object drops whatever j held before. The assignments that follow set the
  // order of the keys in the written text.
  j = core::OrderedJson::object();
  j["key"] = t.key;
  j["label"] = t.label;
  j["description"] = t.description;
}

void to_json(core::OrderedJson& j, const ModelAssignment& a) {
  j = core::OrderedJson::object();
  j["scenario"] = a.scenario;
  j["model_id"] = a.model_id;
  j["model_name"] = a.model_name;
  j["reason"] = a.reason;
}

void to_json(core::OrderedJson& j, const AutoRouteResult& result) {
  j = core::OrderedJson::object();
  // The vector is converted element by element through the to_json overloads above.
  j["task_types"] = result.task_types;
  j["assignments"] = result.assignments;
}

Result<std::vector<database::AiModelRouting>> get_model_routing(const DbHandle& db) {
  auto rows = db->get_model_routing();
  if (!rows) return fail("获取路由失败: " + rows.error());
  std::vector<database::AiModelRouting> out = std::move(*rows);
  for (std::string_view key : kFixedScenarios) {
    bool present = false;
    // The comparison is exact, so a key differing only in case counts as missing. With stored rows
    // "chat" and "code_writing", seven fixed scenarios are appended and nine rows come back;
    // "code_writing" stays although it is not a fixed one.
    for (const auto& row : out) present = present || row.scenario == key;
    if (!present) out.push_back(database::AiModelRouting{std::string(key), std::nullopt, std::nullopt});
  }
  return out;
}

Status set_model_routing(const DbHandle& db, const std::string& scenario, std::optional<int64_t> model_id) {
  if (auto s = db->set_model_routing(scenario, model_id); !s) return fail("设置路由失败: " + s.error());
  return {};
}

std::string get_routing_mode(const DbHandle& db) {
  auto mode = db->get_brain_config(std::string(kRoutingModeKey));
  // Two different cases fall through to "auto": the read failed, or it succeeded with nothing
  // stored. The error text is dropped. A stored empty string is a value and is returned as such.
  if (mode && *mode) return std::move(**mode);
  return "auto";
}

Status set_routing_mode(const DbHandle& db, const std::string& mode) {
  if (auto s = db->set_brain_config(std::string(kRoutingModeKey), mode); !s) {
    return fail("设置路由模式失败: " + s.error());
  }
  return {};
}

namespace {

// Piece A ends with a line break; the model list follows it directly.
constexpr std::string_view kPromptHead = R"PROMPT(你是一个 AI 模型调度专家。请根据以下可用模型列表，为不同的任务场景分配最合适的模型。

## 可用模型
)PROMPT";

// Piece B starts with two line breaks and ends without one.
constexpr std::string_view kPromptTail = R"PROMPT(

## 任务要求

1. **定义任务类型**：根据可用模型的特点，定义合理的任务类型（task_types）。常见的任务类型包括但不限于：
   - chat: 日常对话
   - logic_processing: 深度推理/复杂逻辑
   - image_recognition: 图像理解/分析
   - image_generation: 图像生成
   - voice_recognition: 语音识别
   - voice_generation: 语音合成
   - brain_thinking: 自主思考/后台任务
   - scheduled: 定时任务
   - code_writing: 代码编写

2. **分配模型**：为每种任务类型选择最合适的模型。根据模型名称推断其能力：
   - GPT-4o/4.1 系列：全能，擅长对话、推理、图像理解
   - Claude 系列：擅长长文本、推理、代码
   - DeepSeek 系列：擅长推理、代码，性价比高
   - Gemini 系列：全能，擅长多模态
   - 带 "vision"/"vl" 的模型：支持图像理解
   - 带 "dall-e"/"flux" 的模型：图像生成
   - 如果无法确定能力，分配给主模型

3. **输出 JSON**：严格按以下格式输出，不要包含其他内容：

```json
{
  "task_types": [
    {"key": "chat", "label": "日常对话", "description": "日常聊天和问答"},
    {"key": "logic_processing", "label": "深度推理", "description": "复杂逻辑和分析"}
  ],
  "assignments": [
    {"scenario": "chat", "model_id": 1, "model_name": "模型名", "reason": "分配原因"},
    {"scenario": "logic_processing", "model_id": 2, "model_name": "模型名", "reason": "分配原因"}
  ]
}
```

注意：
- 每种任务类型都必须分配一个模型
- 一个模型可以被分配给多种任务类型
- assignments 中的 scenario 必须与 task_types 中的 key 一一对应
- 只输出 JSON，不要有其它文字)PROMPT";

}  // namespace

// The count of models is not checked here; auto_route_models refuses fewer than two before it
// calls this. An empty list would still give the head and the tail.
std::string build_auto_route_prompt(const std::vector<database::AiModel>& models) {
  std::string prompt(kPromptHead);
  for (const auto& m : models) {
    // The id is printed because the answer must give it back as model_id, which apply_route_result
    // then writes. Model 3 named "Main" with model "gpt-4o" and format "openai" gives "- ID:3 |
    // 名称: Main | 模型: gpt-4o | API格式: openai".
    prompt += "- ID:" + std::to_string(m.id) + " | 名称: " + m.name + " | 模型: " + m.model +
              " | API格式: " + m.api_format;
    // The tail tells the model to fall back on the 主模型 when it cannot judge an ability, so this
    // mark must use the same word.
    if (m.is_default) prompt += " [主模型]";
    prompt += '\n';
  }
  prompt += kPromptTail;
  return prompt;
}

Status apply_route_result(const DbHandle& db, const AutoRouteResult& result) {
  // Only assignments are walked; task_types plays no part in the routes. A scenario without an
  // assignment keeps the route it had, and of two assignments for one scenario the later one wins.
  for (const auto& a : result.assignments) {
    // Storage is called directly, not through set_model_routing above, so that the error can name
    // the scenario and the model id. The id is a plain integer, so this path cannot clear a route.
    if (auto s = db->set_model_routing(a.scenario, a.model_id); !s) {
      return fail("设置路由 " + a.scenario + " -> " + std::to_string(a.model_id) + " 失败: " + s.error());
    }
  }
  return {};
}

Status cache_auto_route_result(const DbHandle& db, const AutoRouteResult& result) {
  core::OrderedJson j = result;
  // auto_route_models calls this after apply_route_result, so when this write fails the new routes
  // are already in force.
  if (auto s = db->set_brain_config(std::string(kAutoRouteResultKey), core::dump_compact(j)); !s) {
    return fail("缓存路由结果失败: " + s.error());
  }
  return {};
}

std::optional<AutoRouteResult> get_cached_auto_route_result(const DbHandle& db) {
  auto stored = db->get_brain_config(std::string(kAutoRouteResultKey));
  // The first test catches a failed read, the second a key that was never stored.
  if (!stored || !*stored) return std::nullopt;
  // The cached text goes through the same strict reader as a model's answer. If a required key is
  // added to the records, texts cached earlier read as no result.
  auto result = core::read_json_text<AutoRouteResult>(**stored);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace model_router
