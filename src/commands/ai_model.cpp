#include "commands/ai_model.h"

#include <nlohmann/json.hpp>

#include "ai/single_exchange.h"
#include "ai_client_factory/ai_client_factory.h"
#include "commands/ai_settings.h"
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "model_router/model_router.h"

namespace commands::ai_model {

Result<std::vector<database::AiModel>> get_ai_models(const DbHandle& db) {
  auto models = db->get_ai_models();
  if (!models) return fail("获取模型列表失败: " + models.error());
  // Masked when written: masking here as well would mask twice.
  return models;
}

Result<int64_t> add_ai_model(const DbHandle& db, const database::AiModelInput& input) {
  auto id = db->add_ai_model(input);
  if (!id) return fail("添加模型失败: " + id.error());
  return id;
}

Status update_ai_model(const DbHandle& db, int64_t id, database::AiModelInput input) {
  if (core::is_masked_key(input.api_key)) {
    auto stored = db->get_ai_model(id);
    if (!stored) return fail("更新模型失败: " + stored.error());
    if (*stored) input.api_key = (*stored)->api_key;
  }
  if (auto s = db->update_ai_model(id, input); !s) return fail("更新模型失败: " + s.error());
  return {};
}

Status delete_ai_model(const DbHandle& db, int64_t id) {
  if (auto s = db->delete_ai_model(id); !s) return fail("删除模型失败: " + s.error());
  return {};
}

Status set_default_ai_model(const DbHandle& db, int64_t id) {
  if (auto s = db->set_default_ai_model(id); !s) return fail("设置默认模型失败: " + s.error());
  return {};
}

Result<std::string> test_ai_model_connection(const DbHandle& db, int64_t model_id) {
  auto client = ai_client_factory::create_ai_client_for_model(db, model_id);
  if (!client) return fail(std::move(client.error()));
  return ::ai::single_exchange(*client, {{"user", std::string(commands::ai::kConnectionTestMessage), std::nullopt}});
}

}  // namespace commands::ai_model

namespace commands {

void register_ai_model_commands(CommandTable& table) {
  using namespace ai_model;
  table.add("get_ai_models", Kind::sync, handler(&get_ai_models, db));
  table.add("add_ai_model", Kind::sync, handler(&add_ai_model, db, arg<database::AiModelInput>("input")));
  table.add("update_ai_model", Kind::sync,
            handler(&update_ai_model, db, arg<int64_t>("id"), arg<database::AiModelInput>("input")));
  table.add("delete_ai_model", Kind::sync, handler(&delete_ai_model, db, arg<int64_t>("id")));
  table.add("set_default_ai_model", Kind::sync, handler(&set_default_ai_model, db, arg<int64_t>("id")));
  table.add("test_ai_model_connection", Kind::async, handler(&test_ai_model_connection, db, arg<int64_t>("modelId")));

  table.add("get_model_routing", Kind::sync, handler(&model_router::get_model_routing, db));
  table.add("set_model_routing", Kind::sync,
            handler(&model_router::set_model_routing, db, arg<std::string>("scenario"), opt<int64_t>("modelId")));
  table.add("get_routing_mode", Kind::sync, handler(&model_router::get_routing_mode, db));
  table.add("set_routing_mode", Kind::sync, handler(&model_router::set_routing_mode, db, arg<std::string>("mode")));
  table.add("get_auto_route_result", Kind::sync, handler(&model_router::get_cached_auto_route_result, db));
  table.add("trigger_auto_routing", Kind::async, handler(&model_router::auto_route_models, db));
}

}  // namespace commands
