/*
 * Moves the main AI settings and the embedding settings between the page and storage, and tests an
 * address and key with one small request. The main settings go straight to the config module,
 * while the embedding settings are four separate database values, read and written one by one. The
 * stored embedding key is answered masked, and a masked key sent back is not written, so the page
 * can return what it was shown. The connection test stores nothing and turns a failed status into
 * a message for the user.
 */
#include "commands/config.h"

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/config.h"
#include "commands/registry.h"
#include "core/http.h"
#include "core/text.h"
#include "database/database.h"

namespace commands::config {

// The names here are camelCase, while the embedding settings use snake_case in both directions.
void read_json(core::JsonReader& r, ConfigInput& c) {
  r.record("struct ConfigInput").no_duplicates();
  r.opt("apiKey", c.api_key).opt("baseUrl", c.base_url).opt("model", c.model);
}

Status save_config(const ConfigInput& input) {
  // The fields are passed by position, so they must stay in the order AppConfig declares them.
  return ::config::save_config(::config::AppConfig{input.api_key, input.base_url, input.model});
}

// ---- embedding settings ----------------------------------------------------

namespace {
// Names under which existing settings are stored. Renaming one would make the saved value read as
// missing; for this first one, that means falling back to the main configuration.
constexpr const char* kUseMain = "embedding_use_main_config";
constexpr const char* kBaseUrl = "embedding_api_base_url";
constexpr const char* kKey = "embedding_api_key";
constexpr const char* kModel = "embedding_model";
}  // namespace

void read_json(core::JsonReader& r, EmbeddingConfigInput& c) {
  r.record("struct EmbeddingConfigInput").no_duplicates();
  // The one required field. The others may be left out, which save_embedding_config takes as "keep
  // what is stored".
  r.req("use_main_config", c.use_main_config)
      .opt("api_base_url", c.api_base_url)
      .opt("api_key", c.api_key)
      .opt("model", c.model);
}

void to_json(core::OrderedJson& j, const EmbeddingConfigInput& c) {
  j = core::OrderedJson::object();
  j["use_main_config"] = c.use_main_config;
  j["api_base_url"] = c.api_base_url;
  j["api_key"] = c.api_key;
  j["model"] = c.model;
}

Result<EmbeddingConfigInput> get_embedding_config(const DbHandle& db) {
  EmbeddingConfigInput out;
  auto use_main = db->get_config_value(kUseMain);
  if (!use_main) return fail(use_main.error());
  // The outer result tells whether the read worked, the inner optional whether a value exists. No
  // value gives true, "true" gives true, and "false" or other text gives false.
  out.use_main_config = !*use_main || **use_main == "true";
  auto base = db->get_config_value(kBaseUrl);
  if (!base) return fail(base.error());
  out.api_base_url = std::move(*base);
  // A key that cannot be opened shows as "": the rest still reads.
  auto key = db->get_secret_config_value(kKey);
  if (!key) return fail(key.error());
  if (key->value) out.api_key = core::mask_key(*key->value);
  auto model = db->get_config_value(kModel);
  if (!model) return fail(model.error());
  out.model = std::move(*model);
  return out;
}

Status save_embedding_config(const DbHandle& db, const EmbeddingConfigInput& config) {
  // A new key has to be sealed, so that is checked before the first write; otherwise a refusal
  // would come after the other settings had changed. An unset, empty or masked key skips the
  // check.
  if (config.api_key && !config.api_key->empty() && !core::is_masked_key(*config.api_key)) {
    if (auto s = db->ready_to_seal(); !s) return s;
  }
  if (auto s = db->set_config(kUseMain, config.use_main_config ? "true" : "false"); !s) return s;
  // Unset keeps the stored address, but an empty string is written over it.
  if (config.api_base_url) {
    if (auto s = db->set_config(kBaseUrl, *config.api_base_url); !s) return s;
  }
  // A masked key is only the display form of the stored one; writing it would destroy the real
  // key.
  if (config.api_key && !core::is_masked_key(*config.api_key)) {
    if (auto s = db->set_config(kKey, *config.api_key); !s) return s;
  }
  if (config.model) {
    if (auto s = db->set_config(kModel, *config.model); !s) return s;
  }
  return {};
}

// ---- endpoint probe --------------------------------------------------------

namespace {

std::string cut(const std::string& body, std::size_t max_bytes) {
  return std::string(core::utf8_truncate_bytes(body, max_bytes));
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The "error.message" text of an OpenAI-style error body, when it is one.
std::optional<std::string> error_message(const std::string& body) {
  // Each level is checked before it is used, so a body of another shape gives no value instead of
  // an exception. A body whose "error" is a plain string also gives none, and the caller then
  // quotes the whole body.
  auto doc = core::parse_json(body);
  if (!doc || !doc->value->is_object()) return std::nullopt;
  auto err = doc->value->find("error");
  if (err == doc->value->end() || !err->is_object()) return std::nullopt;
  auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) return std::nullopt;
  return msg->get<std::string>();
}

// The three fixed statuses are decided first, and the body is searched only for the rest: a 400
// saying the model "does not exist" names the model, while a plain 500 shows its status and the
// first 300 bytes at most.
std::string chat_probe_failure(int status, const std::string& body, const std::string& model) {
  if (status == 401) return "认证失败: " + core::quote_outside(error_message(body).value_or(body));
  if (status == 403) return "访问被拒绝 (403): " + (body.empty() ? std::string("权限不足") : core::quote_outside(body));
  if (status == 404) return "API 端点不存在，请检查 Base URL";
  if (contains(body, "model") && (contains(body, "not found") || contains(body, "does not exist"))) {
    return "模型不存在: " + model;
  }
  return "请求失败 (HTTP " + std::to_string(status) + "): " + cut(body, 300);
}

std::string list_probe_failure(int status, const std::string& body) {
  if (status == 401 || status == 403) return "API Key 无效";
  if (status == 404) return "API 端点不存在，请检查 Base URL 是否正确";
  return "连接失败 (HTTP " + std::to_string(status) + "): " + cut(body, 200);
}

}  // namespace

// Answers true or an error, never false. An empty key or a refused address ends the test before
// anything is sent.
Result<bool> test_api_connection(const std::string& api_key, const std::string& base_url,
                                 const std::optional<std::string>& model, std::chrono::milliseconds timeout) {
  if (api_key.empty()) return fail("API Key 不能为空");
  // The saves' rule: a test must not pass an address the save then refuses.
  if (auto s = ::ai::check_base_url(base_url); !s) return fail(s.error());
  core::http::ClientOptions options(timeout);
  auto client = core::http::Client::build(options);
  if (!client) return fail("创建 HTTP 客户端失败: " + client.error());

  // Trailing slashes are dropped so that adding a path gives no double slash: a base ending in
  // "v1//" leads to "v1/models".
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // With a model, a tiny chat tests the address, key and model together; an unset or empty model
  // only asks for the model list.
  const bool chat = model && !model->empty();
  core::http::Request request;
  if (chat) {
    core::Json messages = core::Json::array({core::Json{{"role", "user"}, {"content", "hi"}}});
    request = ::ai::openai_chat_request(base, api_key, ::ai::openai_body_text(::ai::openai_body(*model, std::move(messages), 5)));
  } else {
    request.method = "GET";
    request.url = base + "/models";
    request.header("Authorization", "Bearer " + api_key).header("Content-Type", "application/json");
  }
  // Set after both branches, because the chat branch replaces the whole request and would lose a
  // limit set earlier.
  request.max_body = core::http::kProbeLimit;

  auto response = client->send(request);
  // Covers a request that got no response; an HTTP error status counts as a response and is
  // handled below.
  if (!response) return fail("连接失败: " + response.error().text);
  const int status = response->status;
  if (status >= 200 && status <= 299) return true;
  // An unreadable body becomes empty, so the status alone still yields a message.
  const std::string body = response->text().value_or("");
  return fail(chat ? chat_probe_failure(status, body, *model) : list_probe_failure(status, body));
}

}  // namespace commands::config

namespace commands {

void register_config_commands(CommandTable& table) {
  using namespace config;
  // Never refused: the open database answers once the setup step has
  // registered it, the file itself before that.
  table.add("check_config", Kind::sync, [](const CallContext& ctx) -> Answer {
    const bool configured = ctx.db ? ::config::is_configured(*ctx.db) : ::config::is_configured();
    return std::string(configured ? "true" : "false");
  });
  table.add("get_config", Kind::sync, handler([] { return ::config::load_config(); }));
  table.add("save_config", Kind::sync, handler(&save_config, arg<ConfigInput>("config")));
  table.add("get_embedding_config", Kind::sync, handler(&get_embedding_config, db));
  table.add("save_embedding_config", Kind::sync,
            handler(&save_embedding_config, db, arg<EmbeddingConfigInput>("config")));
  table.add("test_api_connection", Kind::async,
            handler([](const std::string& key, const std::string& base, const std::optional<std::string>& model) {
              // Called without a timeout, so the default from the declaration applies. A plain
              // function pointer would lose that default, hence the lambda.
              return test_api_connection(key, base, model);
            }, arg<std::string>("apiKey"), arg<std::string>("baseUrl"), opt<std::string>("model")));
}

}  // namespace commands
