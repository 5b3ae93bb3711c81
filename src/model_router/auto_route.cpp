// Automatic routing: the prompt to the default model, the reading of its
// answer, and writing and caching what it proposes.
#include <nlohmann/json.hpp>

#include "ai/config.h"
#include "ai/single_exchange.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "model_router/model_router.h"

namespace model_router {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// The part of the answer that should hold the JSON: inside the first fence
// when the fence is closed, else the whole answer.
std::string_view fenced_part(std::string_view answer) {
  if (auto open = answer.find(kJsonFence); open != std::string_view::npos) {
    std::string_view rest = answer.substr(open + kJsonFence.size());
    auto close = rest.find(kFence);
    return close == std::string_view::npos ? answer : rest.substr(0, close);
  }
  if (auto open = answer.find(kFence); open != std::string_view::npos) {
    std::string_view rest = answer.substr(open + kFence.size());
    // The rest of the opening line is the fence's language word.
    if (auto eol = rest.find('\n'); eol != std::string_view::npos) rest = rest.substr(eol + 1);
    auto close = rest.find(kFence);
    return close == std::string_view::npos ? answer : rest.substr(0, close);
  }
  return answer;
}

}  // namespace

Result<AutoRouteResult> parse_auto_route_response(std::string_view answer) {
  std::string_view candidate = core::trim_white_space(fenced_part(answer));
  const auto first = candidate.find('{');
  const auto last = candidate.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last + 1 >= first) {
    candidate = candidate.substr(first, last + 1 - first);
  }
  auto failure = [&](const std::string& why) {
    return fail("解析 AI 路由结果失败: " + why + "。原始响应:\n" + std::string(answer));
  };
  auto result = core::read_json_text<AutoRouteResult>(candidate);
  if (!result) return failure(result.error());
  return result;
}

Result<AutoRouteResult> auto_route_models(const DbHandle& db) {
  auto models = db->get_ai_models();
  if (!models) return fail("获取模型列表失败: " + models.error());
  if (models->size() < 2) return fail("至少需要 2 个模型才能进行自动路由");

  ai::AiClient client(ai::load_ai_config_from_db(db));
  auto answer = ai::single_exchange(client, {ai::ChatMessage{"user", build_auto_route_prompt(*models), std::nullopt}});
  if (!answer) return fail(std::move(answer.error()));

  auto result = parse_auto_route_response(*answer);
  if (!result) return result;
  if (auto s = apply_route_result(db, *result); !s) return fail(s.error());
  if (auto s = cache_auto_route_result(db, *result); !s) return fail(s.error());
  log_center::log_info(log_center::LogSource::model_router,
                       "AI 自动路由完成: " + std::to_string(result->task_types.size()) + " 种任务类型, " +
                           std::to_string(result->assignments.size()) + " 个分配");
  return result;
}

}  // namespace model_router
