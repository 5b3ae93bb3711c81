/*
 * Adds, updates and tests registered models, and enters their commands and those of scenario
 * routing in the command table. A call runs from the table's argument binding into a function
 * here, which checks the input and then calls the database; list, delete and default go from the
 * table straight to database members, and routing straight to model_router. The functions here
 * keep no state between calls, so what one command stores reaches the next only through the
 * database.
 */
#include "commands/ai_model.h"

#include <nlohmann/json.hpp>

#include "ai/config.h"
#include "ai/single_exchange.h"
#include "ai_client_factory/ai_client_factory.h"
#include "commands/ai_settings.h"
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "model_router/model_router.h"

namespace commands::ai_model {

Result<int64_t> add_ai_model(const DbHandle& db, const database::AiModelInput& input) {
  if (auto s = ::ai::check_base_url(input.api_base_url); !s) return fail(s.error());
  auto id = db->add_ai_model(input);
  if (!id) return fail("添加模型失败: " + id.error());
  return id;
}

Status update_ai_model(const DbHandle& db, int64_t id, database::AiModelInput input) {
  if (auto s = ::ai::check_base_url(input.api_base_url); !s) return s;
  // A page that edits another field sends the masked key back, so the row is read for the real one
  // before the update overwrites it. A newly typed key skips this read.
  if (core::is_masked_key(input.api_key)) {
    auto stored = db->get_ai_model(id);
    if (!stored) return fail("更新模型失败: " + stored.error());
    // A read that succeeds but finds no row passes an empty optional here, which is distinct from
    // the storage failure returned above.
    input.api_key = core::keep_stored_secret(input.api_key, *stored ? std::optional((*stored)->api_key) : std::nullopt);
  }
  if (auto s = db->update_ai_model(id, input); !s) return fail("更新模型失败: " + s.error());
  return {};
}

Result<std::string> test_ai_model_connection(const DbHandle& db, int64_t model_id) {
  // The client is built from the given id, not from the default model, so a model can be tried
  // before it is made the default.
  auto client = ai_client_factory::create_ai_client_for_model(db, model_id);
  if (!client) return fail(std::move(client.error()));
  return ::ai::single_exchange(*client, {{"user", std::string(commands::ai::kConnectionTestMessage), std::nullopt}});
}

}  // namespace commands::ai_model

namespace commands {

void register_ai_model_commands(CommandTable& table) {
  using namespace ai_model;
  using D = database::Database;
  // Keys are masked when written: masking the list as well would mask twice.
  table.add("get_ai_models", Kind::sync, db_row(&D::get_ai_models, "获取模型列表失败: "));
  table.add("add_ai_model", Kind::sync, handler(&add_ai_model, db, arg<database::AiModelInput>("input")));
  table.add("update_ai_model", Kind::sync,
            handler(&update_ai_model, db, arg<int64_t>("id"), arg<database::AiModelInput>("input")));
  table.add("delete_ai_model", Kind::sync, db_row(&D::delete_ai_model, "删除模型失败: ", arg<int64_t>("id")));
  table.add("set_default_ai_model", Kind::sync,
            db_row(&D::set_default_ai_model, "设置默认模型失败: ", arg<int64_t>("id")));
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
