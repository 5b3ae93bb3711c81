/*
 * Turns a text into a vector of floats with one JSON POST to the configured endpoint.
 * get_embedding checks in order the stored key, the transport, the HTTP status, the JSON and its
 * shape, and the first failure returns as an error text. It keeps no state between calls.
 */
#include "ai/embedding.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "ai/client.h"
#include "ai/diag.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace ai {

using detail::member;

Result<std::vector<float>> get_embedding(const EmbeddingConfig& config, std::string_view text,
                                         const core::CancelToken& cancel) {
  // Comes first so that no request goes out with a key that could not be read.
  if (config.key_error) return fail(stored_key_unreadable_text(*config.key_error));
  auto client = core::http::Client::build(core::http::ClientOptions(call_limits().embedding));
  if (!client) return fail("创建客户端失败: " + client.error());

  core::Json body = core::Json::object();
  body["input"] = std::string(text);
  body["model"] = config.model;

  core::http::Request request;
  request.method = "POST";
  request.url = endpoint_url(config.api_base_url, "embeddings");
  request.header("Content-Type", "application/json");
  request.header("Authorization", "Bearer " + config.api_key);
  request.body = core::dump_compact(body);
  request.cancel = cancel;

  auto response = client->send(request);
  if (!response) return fail("请求失败: " + response.error().text);
  auto answer = response->text();
  if (!answer) return fail("读取响应失败: " + answer.error());
  // The body is read before the status is judged, because the error quotes it.
  if (response->status < 200 || response->status > 299) {
    return fail("API 返回错误 " + core::http::status_text(response->status) + ": " + core::quote_outside(*answer));
  }
  auto parsed = core::parse_json(*answer);
  if (!parsed) return fail("解析响应失败: " + parsed.error());

  const core::Json* data = member(*parsed->value, "data");
  if (!data || !data->is_array() || data->empty()) return fail("无法解析 embedding 响应");
  // Only the first entry is read, since the request carries a single input.
  const core::Json* embedding = member((*data)[0], "embedding");
  if (!embedding || !embedding->is_array()) return fail("无法解析 embedding 响应");

  std::vector<float> vector;
  vector.reserve(embedding->size());
  for (const auto& x : *embedding) {
    if (x.is_number()) vector.push_back(static_cast<float>(x.get<double>()));
  }
  // Reached by an empty array and by one without any number; a returned vector therefore has at
  // least one element.
  if (vector.empty()) return fail("Embedding 向量为空");
  return vector;
}

}  // namespace ai
