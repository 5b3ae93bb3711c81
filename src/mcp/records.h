#pragma once
// What MCP servers tell about themselves and answer: tools, resources and
// prompts as records read from their JSON answers.
//
// Reading a list fails as a whole when one record lacks a required key or
// has a value of the wrong JSON type; an optional key that is absent or null
// reads as none. McpResourceContent is also written back (it reaches the
// page): always its four keys, absent values as null.
// All functions are thread-safe.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

namespace mcp {

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<core::Json> input_schema;  // stored unchanged; absent or null is none
};

struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct McpResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64, kept undecoded
};

struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> required;
};

struct McpPrompt {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<McpPromptArgument>> arguments;
};

// The content of a prompt message, tagged by "type" in the same object.
struct McpTextContent {
  std::string text;
};
struct McpImageContent {
  std::string data;
  // Read from "mimeType", as servers name it, else from "mime_type"; written
  // to the page as "mime_type".
  std::string mime_type;
};
struct McpResourceContentItem {
  McpResourceContent resource;
};
using McpPromptContent = std::variant<McpTextContent, McpImageContent, McpResourceContentItem>;

struct McpPromptMessage {
  std::string role;
  McpPromptContent content;
};

void read_json(core::JsonReader& r, McpTool& v);
void read_json(core::JsonReader& r, McpResource& v);
void read_json(core::JsonReader& r, McpResourceContent& v);
void read_json(core::JsonReader& r, McpPromptArgument& v);
void read_json(core::JsonReader& r, McpPrompt& v);
void read_json(core::JsonReader& r, McpPromptMessage& v);

void to_json(core::OrderedJson& j, const McpTool& v);
void to_json(core::OrderedJson& j, const McpResource& v);
void to_json(core::OrderedJson& j, const McpResourceContent& v);
void to_json(core::OrderedJson& j, const McpPromptArgument& v);
void to_json(core::OrderedJson& j, const McpPrompt& v);
void to_json(core::OrderedJson& j, const McpPromptMessage& v);

// The list under `key` of an answer, or empty when the key is missing or
// its value does not read as a list of T.
template <class T>
std::vector<T> list_member(const core::Json& answer, const char* key) {
  if (!answer.is_object()) return {};
  auto it = answer.find(key);
  if (it == answer.end()) return {};
  auto read = core::JsonReader::value<std::vector<T>>(*it);
  return read ? std::move(*read) : std::vector<T>{};
}

}  // namespace mcp
