// Moving the single-model settings of older versions (the "ai_" keys of
// app_config) into the AI model registry. Runs as the last schema step of
// every open; it reports nothing and never fails the open. The app_config
// rows stay as they are.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/diag.h"
#include "core/time.h"
#include "database/impl.h"

namespace database {
namespace {

constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";

// The value stored under a built-in key, opened when sealed; none for no
// row or any failure. The key is part of the statement text, never bound
// from outside input.
std::optional<std::string> read_setting(sql::Connection& conn, secrets::SecretBox& secrets,
                                        const char* key) {
  auto r = conn.query_opt<std::string>(std::string("SELECT value FROM app_config WHERE key = '") + key + "'",
                                       [](sql::Row& row) { return row.text(0); });
  if (!r || !*r) return std::nullopt;
  auto plain = secrets.open(**r);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An optional "+" or "-" and digits only.
std::optional<int64_t> parse_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void migrate_legacy_ai_config_inner(sql::Connection& conn, secrets::SecretBox& secrets) {
  auto count = conn.query_row<int64_t>("SELECT COUNT(*) FROM ai_models", [](sql::Row& r) { return r.i64(0); });
  if (count && *count > 0) return;
  const std::string api_key = read_setting(conn, secrets, "ai_api_key").value_or("");
  if (api_key.empty()) return;

  const std::string api_format = read_setting(conn, secrets, "ai_api_format").value_or("openai");
  const std::string base_url = read_setting(conn, secrets, "ai_api_base_url").value_or(kDefaultBaseUrl);
  const std::string model = read_setting(conn, secrets, "ai_model").value_or("gpt-4o-mini");
  double temperature = 0.7;
  if (auto t = read_setting(conn, secrets, "ai_temperature")) temperature = parse_decimal(*t).value_or(0.7);
  int64_t max_tokens = 2000;
  if (auto m = read_setting(conn, secrets, "ai_max_tokens")) max_tokens = parse_integer(*m).value_or(2000);

  const std::string now = core::now_rfc3339();
  const std::string name = "默认 (" + model + ")";
  auto sealed = secrets.seal(api_key);
  Result<uint64_t> r = sealed ? Result<uint64_t>() : fail(sealed.error());
  if (sealed) {
    r = conn.execute(
        "INSERT INTO ai_models (name, api_format, api_base_url, api_key, model, temperature, "
        "max_tokens, is_default, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8)",
        name, api_format, base_url, *sealed, model, temperature, max_tokens, now);
  }
  core::diag(r ? "✅ 已将旧 AI 配置迁移到 ai_models 表 (模型: " + model + ")"
               : "⚠️ 迁移旧 AI 配置失败: " + r.error());
}

}  // namespace database
