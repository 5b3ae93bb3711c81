// The skill commands. The page never sees a secret of a skill's env in
// clear: the configuration goes out masked, and a masked value that comes
// back stands for the stored one. The storage rows are synchronous on the
// main thread; the two fetches run on the blocking pool and store nothing.
#include "commands/skill.h"

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "core/secret_env.h"
#include "core/tunable.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "search/search.h"

namespace commands {

namespace skill {

void to_json(core::OrderedJson& j, const RemoteSkill& s) {
  j = core::OrderedJson::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["category"] = s.category;
  j["config"] = s.config ? *s.config : core::OrderedJson();
  j["emoji"] = s.emoji;
}

namespace {

struct Members {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<core::Json> config;
  std::optional<std::string> emoji;
};
void read_json(core::JsonReader& r, Members& s) {
  r.record("struct RemoteSkill").no_duplicates();
  r.req("name", s.name)
      .opt("description", s.description)
      .opt("category", s.category)
      .opt("config", s.config)
      .opt("emoji", s.emoji);
}

}  // namespace

Result<RemoteSkill> read_remote_skill(std::string_view text) {
  // A key given twice is refused at any depth, the config's members too.
  auto doc = core::parse_json_strict(text);
  auto members = doc ? core::JsonReader::value<Members>(*doc) : Result<Members>(fail(doc.error()));
  if (!members) return fail("解析技能配置失败: " + members.error() + ". 请确保链接返回有效的 JSON 格式");
  if (members->name.empty()) return fail("技能配置缺少必需的 name 字段");
  RemoteSkill out{std::move(members->name), std::move(members->description), std::move(members->category),
                  std::nullopt, std::move(members->emoji)};
  if (members->config) {
    // Read again in order: the checked document sorts object members.
    if (auto ordered = core::parse_ordered_json(text); ordered && ordered->is_object()) {
      out.config = std::move(ordered->at("config"));
    }
  }
  return out;
}

namespace {
core::Tunable<FetchLimits> fetch_limits_setting;
}  // namespace

void set_fetch_limits(const FetchLimits& limits) { fetch_limits_setting.set(limits); }
FetchLimits fetch_limits() { return fetch_limits_setting.get(); }

}  // namespace skill

namespace {

using database::Skill;

inline constexpr uint64_t kFetchTimeoutSecs = 30;

Result<std::string> fetch_text_from_url(const std::string& url) {
  auto client = search::build_http_client(kFetchTimeoutSecs, std::nullopt);
  if (!client) return fail("网络请求失败: " + client.error());
  std::string address = core::http::encode_address(url);
  if (auto bad = core::http::absolute_url_error(address)) return fail("网络请求失败: " + *bad);
  core::http::Request request;
  request.url = std::move(address);
  request.header("User-Agent", "SorvaneBot/1.0");
  // A skill or a text is small; a larger body is refused as it arrives.
  request.max_body = skill::fetch_limits().max_body;
  auto response = client->send(request);
  if (!response) return fail("网络请求失败: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail("请求失败: HTTP " + core::http::status_text(response->status));
  }
  auto text = search::body_text(*response);
  if (!text) return fail("读取响应失败: " + text.error());
  return text;
}

Result<skill::RemoteSkill> fetch_skill_from_url(const std::string& url) {
  auto text = fetch_text_from_url(url);
  if (!text) return fail(text.error());
  return skill::read_remote_skill(*text);
}

using database::Skill;

// A configuration that cannot be read (stored nested too deep) is listed as
// none, with a warning, so that the rest of the list still shows.
void mask_config(Skill& skill) {
  if (!skill.config) return;
  auto masked = core::mask_secret_config_text(*skill.config);
  if (masked) {
    skill.config = std::move(*masked);
    return;
  }
  log_center::log_warn(log_center::LogSource::skill,
                       "The config of skill '" + skill.name + "' cannot be read: " + masked.error());
  skill.config = std::nullopt;
}

Result<std::vector<Skill>> get_skills(const DbHandle& db) {
  auto rows = db->get_skills();
  if (!rows) return fail("Failed to get skills: " + rows.error());
  for (auto& row : *rows) mask_config(row);
  return rows;
}

Result<std::optional<Skill>> get_skill_by_name(const DbHandle& db, const std::string& name) {
  auto row = db->get_skill_by_name(name);
  if (!row) return fail("Failed to get skill: " + row.error());
  if (*row) mask_config(**row);
  return row;
}

Status update_skill_config(const DbHandle& db, int64_t id, std::string config) {
  auto alone = core::keep_stored_secret_config_text(config, std::nullopt);
  if (!alone) return fail("Failed to update skill config: " + alone.error());
  if (*alone != config) {
    auto rows = db->get_skills();
    if (!rows) return fail("Failed to update skill config: " + rows.error());
    std::optional<std::string> stored;
    for (const auto& row : *rows) {
      if (row.id == id) stored = row.config;
    }
    auto kept = core::keep_stored_secret_config_text(config, stored);
    if (!kept) return fail("Failed to update skill config: " + kept.error());
    config = std::move(*kept);
  }
  auto r = db->update_skill_config(id, config);
  if (!r) return fail("Failed to update skill config: " + r.error());
  return {};
}

}  // namespace

void register_skill_commands(CommandTable& table) {
  using D = database::Database;
  table.add("get_skills", Kind::sync, handler(&get_skills, db));
  table.add("get_skill_by_name", Kind::sync, handler(&get_skill_by_name, db, arg<std::string>("name")));
  table.add("add_skill", Kind::sync,
            db_row(&D::add_skill, "Failed to add skill: ", arg<database::SkillInput>("input")));
  table.add("update_skill_config", Kind::sync,
            handler(&update_skill_config, db, arg<int64_t>("id"), arg<std::string>("config")));
  table.add("update_skill_info", Kind::sync,
            db_row(&D::update_skill_info, "Failed to update skill info: ", arg<int64_t>("id"),
                   opt<std::string>("description"), opt<std::string>("category")));
  table.add("update_skill_enabled", Kind::sync,
            db_row(&D::update_skill_enabled, "Failed to update skill: ", arg<int64_t>("id"), arg<bool>("enabled")));
  // A built-in skill is refused by storage; its text ends in "内置技能不可删除".
  table.add("delete_skill", Kind::sync, db_row(&D::delete_skill, "Failed to delete skill: ", arg<int64_t>("id")));
  table.add("fetch_text_from_url", Kind::async, handler(&fetch_text_from_url, arg<std::string>("url")));
  table.add("fetch_skill_from_url", Kind::async, handler(&fetch_skill_from_url, arg<std::string>("url")));
}

}  // namespace commands
