// Payloads and stored settings as the page or a file hands them over: parse,
// read every argument record, and write back what was read.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ai/client.h"
#include "ai/config.h"
#include "commands/config.h"
#include "config/config.h"
#include "database/ai_models.h"
#include "database/database.h"

namespace {

template <class T>
void read_as(const core::ParsedJson& doc) {
  auto r = core::JsonReader::value<T>(*doc.value, "", &doc);
  if (r) {
    core::OrderedJson j;
    to_json(j, *r);
    (void)core::dump_compact(j);
  }
}

template <class T>
void read_only(const core::ParsedJson& doc) {
  (void)core::JsonReader::value<T>(*doc.value, "", &doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = core::parse_json(text);
  if (!doc) return 0;
  read_as<config::AppConfig>(*doc);
  read_only<commands::config::ConfigInput>(*doc);
  read_only<commands::config::EmbeddingConfigInput>(*doc);
  read_only<ai::AiConfig>(*doc);
  read_only<ai::ChatMessage>(*doc);
  read_only<std::vector<ai::ChatMessage>>(*doc);
  read_only<database::AiModelInput>(*doc);
  read_only<database::ChannelInput>(*doc);
  read_only<database::McpServerInput>(*doc);
  read_only<database::SkillInput>(*doc);
  read_only<database::HostedAccountInput>(*doc);
  // Every scalar kind of the adaptor.
  read_only<int64_t>(*doc);
  read_only<int32_t>(*doc);
  read_only<double>(*doc);
  read_only<bool>(*doc);
  read_only<std::string>(*doc);
  // A document that parses must also write.
  (void)core::dump_compact(*doc->value);
  auto strict = core::parse_json_strict(text);
  if (strict.has_value() != doc->duplicate_keys.empty()) std::abort();
  return 0;
}
