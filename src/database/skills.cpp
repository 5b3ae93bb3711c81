// User and built-in skills. The configuration column is sealed at rest: it
// holds the keys of services the skill uses.
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "database/impl.h"

namespace database {

// config was opened by skill_mapper, so the JSON carries the skill's keys in clear text.
void to_json(core::OrderedJson& j, const Skill& s) {
  j = core::OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["category"] = s.category;
  j["enabled"] = s.enabled;
  j["config"] = s.config;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
}

// enabled is not among the keys read, and add_skill's INSERT leaves that column out too, so a new
// skill starts with the column's default.
void read_json(core::JsonReader& r, SkillInput& s) {
  r.record("struct SkillInput").no_duplicates();
  r.req("name", s.name)
      .opt("description", s.description)
      .opt("category", s.category)
      .opt("config", s.config);
}

namespace {

// Shared by the reads below, joined to their clauses at compile time.
#define SELECT_COLUMNS \
  "SELECT id, name, description, category, enabled, config, created_at, updated_at\n"

// Reads by position, so the numbers below must follow the order of SELECT_COLUMNS. The box is
// captured by reference and must outlive the query that runs the mapper.
auto skill_mapper(secrets::SecretBox& secrets) {
  return [&secrets](sql::Row& r) {
    Skill s;
    s.id = r.i64(0);
    s.name = r.text(1);
    s.description = r.opt_text(2);
    s.category = r.opt_text(3);
    s.enabled = r.i32(4) != 0;
    auto config = secrets.open_opt(r.opt_text(5));
    if (config) {
      s.config = std::move(*config);
    } else {
      // Marks the row as failed, so one configuration that cannot be opened fails the whole of
      // get_skills(), not just its own skill.
      r.set_error(config.error());
    }
    s.created_at = r.text(6);
    s.updated_at = r.text(7);
    return s;
  };
}

}  // namespace

// A configuration nested too deep could never be read back (every reader
// stops at the JSON depth limit), so it is refused before anything is written.
Result<int64_t> Database::add_skill(const SkillInput& input) {
  if (input.config) {
    if (auto deep = core::nesting_error(*input.config)) return fail(*deep);
  }
  // Held until the return, so last_insert_rowid() below answers for this INSERT and not for one by
  // another thread.
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  // Sealed before the INSERT: when sealing fails, no row is left behind.
  auto config = impl_->secrets.seal_opt(input.config);
  if (!config) return fail(config.error());
  // ?5 is used twice, so a new row has the same created_at and updated_at.
  auto r = conn.execute(
      "INSERT INTO skills (name, description, category, config, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      input.name, input.description, input.category, *config, now);
  if (!r) return fail(r.error());
  return conn.last_insert_rowid();
}

Result<std::vector<Skill>> Database::get_skills() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<Skill>(SELECT_COLUMNS "FROM skills ORDER BY id",
                                skill_mapper(impl_->secrets));
}

// An id without a row changes nothing and still succeeds, since status_of drops the count of
// changed rows. The other updates and the delete do the same.
Status Database::update_skill_enabled(int64_t id, bool enabled) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("UPDATE skills SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
                                     static_cast<int64_t>(enabled ? 1 : 0), core::now_rfc3339(),
                                     id));
}

// Lookup and DELETE share one hold of the lock, so no other thread using this Database can change
// the category between them.
Status Database::delete_skill(int64_t id) {
  auto [lock, conn] = impl_->locked();
  // A failed lookup (no row included) counts as "not built in".
  auto category = conn.query_row<std::string>("SELECT COALESCE(category, '') FROM skills WHERE id = ?1",
                                              [](sql::Row& r) { return r.text(0); }, id);
  if (category && *category == "builtin") {
    return fail("Invalid parameter name: 内置技能不可删除");
  }
  return sql::status_of(conn.execute("DELETE FROM skills WHERE id = ?1", id));
}

Status Database::update_skill_config(int64_t id, const std::string& config) {
  if (auto deep = core::nesting_error(config)) return fail(*deep);
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  // A failure here returns before the UPDATE and leaves the stored configuration as it was.
  auto sealed = impl_->secrets.seal(config);
  if (!sealed) return fail(sealed.error());
  return sql::status_of(conn.execute("UPDATE skills SET config = ?1, updated_at = ?2 WHERE id = ?3",
                                     *sealed, now, id));
}

// Both columns are written on every call, and an empty optional stores NULL. To change only one of
// them, pass the other's current value as well.
Status Database::update_skill_info(int64_t id, const std::optional<std::string>& description,
                                   const std::optional<std::string>& category) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE skills SET description = ?1, category = ?2, updated_at = ?3 WHERE id = ?4",
      description, category, core::now_rfc3339(), id));
}

// A failed query or a configuration that cannot be opened is an error; a name without a row is a
// success holding an empty optional.
Result<std::optional<Skill>> Database::get_skill_by_name(const std::string& name) {
  auto [lock, conn] = impl_->locked();
  return conn.query_opt<Skill>(SELECT_COLUMNS "FROM skills WHERE name = ?1",
                               skill_mapper(impl_->secrets), name);
}

// get_skill_by_name takes the lock and lets it go before returning, so the JSON is parsed without
// it.
std::optional<std::string> Database::get_skill_env_var(const std::string& skill_name,
                                                       const std::string& var_name) {
  auto skill = get_skill_by_name(skill_name);
  // The first test catches a failed read, the second a missing skill; the caller cannot tell them
  // apart.
  if (!skill || !*skill) return std::nullopt;
  return skill_env_var(**skill, var_name);
}

std::optional<std::string> Database::skill_env_var(const Skill& skill, const std::string& var_name) {
  // A disabled skill gives no variable at all, whatever its configuration holds.
  if (!skill.enabled || !skill.config) return std::nullopt;
  auto read = core::parse_json_value(*skill.config);
  if (!read) return std::nullopt;
  const core::Json& config = *read;
  std::optional<std::string> value;
  // The env object wins over the top level: {"env":{"K":"a"},"K":"b"} gives "a" for K, and without
  // env it gives "b". An empty text found in env still stops the search, and the result is then
  // none.
  if (const core::Json* env = core::member(config, "env")) value = core::text_member(*env, var_name);
  if (!value) value = core::text_member(config, var_name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace database

#undef SELECT_COLUMNS
