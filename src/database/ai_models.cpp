// The model registry and the scenario routes. Keys are sealed on the way in
// and opened on the way out; no statement here ever splices a value into
// its text.
#include "core/text.h"
#include "core/time.h"
#include "database/impl.h"

#include <nlohmann/json.hpp>

namespace database {

// Keeps the model registry and the scenario routes in two tables and converts the records to and
// from JSON. Model reads share one column list and one mapper that swaps the stored key text for
// the opened key; the JSON form then carries a masked copy, which update recognises when it comes
// back. Add, delete and set-default together maintain the is_default flag that the scenario lookup
// falls back on. Public methods take the lock themselves, so one must release it before calling
// another.
void to_json(core::OrderedJson& j, const AiModel& m) {
  j = core::OrderedJson::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["api_format"] = m.api_format;
  j["api_base_url"] = m.api_base_url;
  j["api_key"] = core::mask_key(m.api_key);
  j["model"] = m.model;
  j["temperature"] = m.temperature;
  j["max_tokens"] = m.max_tokens;
  j["is_default"] = m.is_default;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
}

void read_json(core::JsonReader& r, AiModelInput& input) {
  r.record("struct AiModelInput").no_duplicates();
  r.req("name", input.name)
      .req("api_format", input.api_format)
      .req("api_base_url", input.api_base_url)
      .req("api_key", input.api_key)
      .req("model", input.model)
      .req("temperature", input.temperature)
      .req("max_tokens", input.max_tokens);
}

// Both optionals are assigned without a test, so the object has its three keys even for a route
// that holds no model.
void to_json(core::OrderedJson& j, const AiModelRouting& r) {
  j = core::OrderedJson::object();
  j["scenario"] = r.scenario;
  j["model_id"] = r.model_id;
  j["model_name"] = r.model_name;
}

namespace {

// Every model read takes the same eleven columns in the same order.
#define SELECT_MODEL                                                                  \
  "SELECT id, name, api_format, api_base_url, api_key, model, temperature, max_tokens, " \
  "is_default, created_at, updated_at "
// The default model comes first, then the rest by id.
constexpr const char* kAllModels = SELECT_MODEL "FROM ai_models ORDER BY is_default DESC, id ASC";
constexpr const char* kModelById = SELECT_MODEL "FROM ai_models WHERE id = ?1";
// Should several rows hold the flag, the lowest id wins, so repeated calls agree.
constexpr const char* kDefaultModel = SELECT_MODEL "FROM ai_models WHERE is_default = 1 ORDER BY id LIMIT 1";
#undef SELECT_MODEL

// Maps the eleven columns. A key that cannot be opened reads as "" with
// the reason beside it, so one unreadable key never hides the other rows.
auto model_mapper(secrets::SecretBox& secrets) {
  // The box is captured by reference and must outlive the query; callers here build the mapper
  // inside the query call itself.
  return [&secrets](sql::Row& r) {
    // The positions follow SELECT_MODEL, so a column added there must be added here at the same
    // place. The default flag must equal 1: a stored 2 reads as false.
    AiModel m{r.i64(0),  r.text(1), r.text(2),      r.text(3), r.text(4),  r.text(5),
              r.f64(6),  r.i64(7),  r.i32(8) == 1, r.text(9), r.text(10), std::nullopt};
    // The key is opened only after the columns were read without error, since a failed read leaves
    // no text worth opening.
    if (r.ok()) {
      auto key = secrets.open(m.api_key);
      if (key) {
        m.api_key = std::move(*key);
      } else {
        // m.api_key still holds the stored text at this point; without the clear, callers would
        // take it for a usable key.
        m.api_key.clear();
        m.key_error = key.error();
      }
    }
    return m;
  };
}

// True when the row's stored key is sealed and cannot be opened.
bool stored_key_unreadable(sql::Connection& conn, secrets::SecretBox& secrets, int64_t id) {
  auto stored = conn.query_opt<std::string>("SELECT api_key FROM ai_models WHERE id = ?1",
                                            [](sql::Row& r) { return r.text(0); }, id);
  // The tests peel one layer at a time: the query worked, the row exists, the text is sealed, and
  // opening it fails. A failed lookup, a missing row or an unsealed key therefore gives false.
  return stored && *stored && secrets::is_sealed(**stored) && !secrets.open(**stored);
}

// Takes the connection rather than locking, so the caller must already hold the lock.
Result<std::optional<AiModel>> default_model(sql::Connection& conn, secrets::SecretBox& secrets) {
  return conn.query_opt<AiModel>(kDefaultModel,
                                 model_mapper(secrets));
}

}  // namespace

Result<std::vector<AiModel>> Database::get_ai_models() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<AiModel>(kAllModels,
                                  model_mapper(impl_->secrets));
}

Result<std::optional<AiModel>> Database::get_ai_model(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return conn.query_opt<AiModel>(kModelById,
                                 model_mapper(impl_->secrets), id);
}

Result<std::optional<AiModel>> Database::get_default_ai_model() {
  auto [lock, conn] = impl_->locked();
  return default_model(conn, impl_->secrets);
}

// Returns the new row's id. Nothing is inserted if the count or the sealing fails.
Result<int64_t> Database::add_ai_model(const AiModelInput& input) {
  const std::string now = core::now_rfc3339();
  auto [lock, conn] = impl_->locked();
  auto count = conn.query_row<int64_t>("SELECT COUNT(*) FROM ai_models",
                                       [](sql::Row& r) { return r.i64(0); });
  if (!count) return fail(count.error());
  // The first model in an empty table becomes the default, so the registry has one from the start;
  // with one or more rows present the flag is 0. Count and insert run under the same lock.
  const int64_t is_default = *count == 0 ? 1 : 0;
  auto key = impl_->secrets.seal(input.api_key);
  if (!key) return fail(key.error());
  // ?9 is bound once and used twice, so a new row has equal created_at and updated_at.
  auto r = conn.execute(
      "INSERT INTO ai_models (name, api_format, api_base_url, api_key, model, temperature, "
      "max_tokens, is_default, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
      input.name, input.api_format, input.api_base_url, *key, input.model, input.temperature,
      input.max_tokens, is_default, now);
  if (!r) return fail(r.error());
  // The row id belongs to the connection's latest insert, so it must be read before the lock is
  // released.
  return conn.last_insert_rowid();
}

// An id that matches no row changes nothing and still returns success, because the row count is
// not examined.
Status Database::update_ai_model(int64_t id, const AiModelInput& input) {
  const std::string now = core::now_rfc3339();
  Result<uint64_t> r;
  auto [lock, conn] = impl_->locked();
  // Two inputs keep the stored key: a masked one, and an empty one when the stored key cannot be
  // opened. In the second case the page was shown "" for a key that still exists, and saving the
  // form must not wipe it. An empty input over a readable key goes to the other branch and
  // replaces it.
  if (core::is_masked_key(input.api_key) ||
      (input.api_key.empty() && stored_key_unreadable(conn, impl_->secrets, id))) {
    r = conn.execute(
        "UPDATE ai_models SET name = ?1, api_format = ?2, api_base_url = ?3, model = ?4, "
        "temperature = ?5, max_tokens = ?6, updated_at = ?7 WHERE id = ?8",
        input.name, input.api_format, input.api_base_url, input.model, input.temperature,
        input.max_tokens, now, id);
  } else {
    auto key = impl_->secrets.seal(input.api_key);
    if (!key) return fail(key.error());
    r = conn.execute(
        "UPDATE ai_models SET name = ?1, api_format = ?2, api_base_url = ?3, api_key = ?4, "
        "model = ?5, temperature = ?6, max_tokens = ?7, updated_at = ?8 WHERE id = ?9",
        input.name, input.api_format, input.api_base_url, *key, input.model, input.temperature,
        input.max_tokens, now, id);
  }
  if (!r) return fail(r.error());
  return {};
}

Status Database::delete_ai_model(int64_t id) {
  auto [lock, conn] = impl_->locked();
  // Routes are detached before the row goes, so none points at a deleted id; those scenarios then
  // resolve to the default model.
  if (auto r = conn.execute("UPDATE ai_model_routing SET model_id = NULL WHERE model_id = ?1", id); !r) {
    return fail(r.error());
  }
  // The flag has to be read before the delete, while the row still exists.
  auto mark = conn.query_opt<int32_t>("SELECT is_default FROM ai_models WHERE id = ?1",
                                      [](sql::Row& r) { return r.i32(0); }, id);
  const bool was_default = mark && *mark && **mark == 1;
  if (auto r = conn.execute("DELETE FROM ai_models WHERE id = ?1", id); !r) return fail(r.error());
  // The lowest remaining id takes over: with ids 2 (default), 5 and 7, deleting 2 makes 5 the
  // default. On an empty table MIN(id) is NULL and the update matches nothing.
  if (was_default) {
    // Best effort: the delete itself has happened either way.
    (void)conn.execute("UPDATE ai_models SET is_default = 1 WHERE id = (SELECT MIN(id) FROM ai_models)");
  }
  return {};
}

Status Database::set_default_ai_model(int64_t id) {
  const std::string now = core::now_rfc3339();
  auto [lock, conn] = impl_->locked();
  // The flag is cleared everywhere before one row gets it, so two defaults cannot remain. This
  // stamps updated_at on the whole table, not just on the rows whose flag changes.
  if (auto r = conn.execute("UPDATE ai_models SET is_default = 0, updated_at = ?1", now); !r) {
    return fail(r.error());
  }
  if (auto r = conn.execute("UPDATE ai_models SET is_default = 1, updated_at = ?1 WHERE id = ?2", now, id);
      !r) {
    return fail(r.error());
  }
  return {};
}

Result<std::vector<AiModelRouting>> Database::get_model_routing() {
  auto [lock, conn] = impl_->locked();
  // The left join keeps routes without a matching model, with a null name; an inner join would
  // drop them from the list.
  return conn.query_list<AiModelRouting>(
      "SELECT r.scenario, r.model_id, m.name FROM ai_model_routing r "
      "LEFT JOIN ai_models m ON r.model_id = m.id ORDER BY r.scenario",
      [](sql::Row& r) { return AiModelRouting{r.text(0), r.opt_i64(1), r.opt_text(2)}; });
}

// OR REPLACE relies on scenario being a unique key to overwrite an earlier route. Passing no model
// keeps the row with a NULL model_id, which resolves to the default.
Status Database::set_model_routing(const std::string& scenario, std::optional<int64_t> model_id) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute("INSERT OR REPLACE INTO ai_model_routing (scenario, model_id) VALUES (?1, ?2)",
                        scenario, model_id);
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<AiModel>> Database::get_model_for_scenario(const std::string& scenario) {
  {
    // The inner block ends the lock before get_default_ai_model takes it again.
    auto [lock, conn] = impl_->locked();
    auto route = conn.query_opt<std::optional<int64_t>>(
        "SELECT model_id FROM ai_model_routing WHERE scenario = ?1",
        [](sql::Row& r) { return r.opt_i64(0); }, scenario);
    // The three tests are: query succeeded, route row exists, model_id is not NULL. If one fails,
    // the lookup falls through to the default, so a failed route query is not reported.
    if (route && *route && **route) {
      auto model = conn.query_opt<AiModel>(kModelById,
                                           model_mapper(impl_->secrets), ***route);
      if (!model) return fail(model.error());
      // A route whose model row is missing also falls through to the default.
      if (*model) return model;
    }
  }
  return get_default_ai_model();
}

}  // namespace database
