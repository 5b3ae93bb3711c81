/*
 * Converts the MCP records from server JSON into structs and back into JSON with a fixed key
 * order. Reading goes through core::JsonReader, where each record names itself and then its
 * required and optional keys. Writing fills an ordered object, so the order of the assignments is
 * the order of the keys in the output. Prompt content is the one tagged record: its "type" key
 * selects the variant alternative on reading, and the alternative held selects the "type" written.
 */
#include "mcp/records.h"

namespace mcp {

void read_json(core::JsonReader& r, McpTool& v) {
  r.record("struct McpTool").req("name", v.name).opt("description", v.description).opt("inputSchema", v.input_schema);
}

void read_json(core::JsonReader& r, McpResource& v) {
  r.record("struct McpResource")
      .req("uri", v.uri)
      .req("name", v.name)
      .opt("description", v.description)
      .opt("mimeType", v.mime_type);
}

void read_json(core::JsonReader& r, McpResourceContent& v) {
  r.record("struct McpResourceContent")
      .req("uri", v.uri)
      .opt("mimeType", v.mime_type)
      .opt("text", v.text)
      .opt("blob", v.blob);
}

void read_json(core::JsonReader& r, McpPromptArgument& v) {
  r.record("struct McpPromptArgument").req("name", v.name).opt("description", v.description).opt("required", v.required);
}

void read_json(core::JsonReader& r, McpPrompt& v) {
  r.record("struct McpPrompt").req("name", v.name).opt("description", v.description).opt("arguments", v.arguments);
}

namespace {

// Gives prompt content a read_json overload of its own. The pointer does not own its target, which
// must outlive the read.
struct ContentReader {
  McpPromptContent* out;
};

void read_json(core::JsonReader& r, ContentReader& c) {
  std::string type;
  r.record("internally tagged enum McpPromptContent").req("type", type);
  // Without a readable type the branches below would compare a text that was never filled in.
  if (!r.ok()) return;
  if (type == "text") {
    McpTextContent t;
    r.req("text", t.text);
    *c.out = std::move(t);
  } else if (type == "image") {
    McpImageContent i;
    const core::Json& node = r.node();
    // Both spellings of the key are accepted, and mimeType wins when both are present. With
    // neither, mimeType is the key asked for. The snake_case form is the one to_json writes for
    // images, so written messages can be read again.
    bool snake_only = !node.contains("mimeType") && node.contains("mime_type");
    r.req("data", i.data).req(snake_only ? "mime_type" : "mimeType", i.mime_type);
    *c.out = std::move(i);
  } else if (type == "resource") {
    McpResourceContentItem i;
    r.req("resource", i.resource);
    *c.out = std::move(i);
  } else {
    // The target content is left as it was for an unknown type.
    r.fail("unknown variant `" + type + "`, expected one of `text`, `image`, `resource`");
  }
}

}  // namespace

void read_json(core::JsonReader& r, McpPromptMessage& v) {
  r.record("struct McpPromptMessage").req("role", v.role);
  ContentReader content{&v.content};
  // The wrapper is a local, but the parsed content lands in v.content through its pointer.
  r.req("content", content);
}

void to_json(core::OrderedJson& j, const McpTool& v) {
  j = core::OrderedJson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  // The key is written even without a schema, with null as its value. Both branches build an
  // OrderedJson because the conditional needs one common type.
  j["inputSchema"] = v.input_schema ? core::OrderedJson(*v.input_schema) : core::OrderedJson();
}

void to_json(core::OrderedJson& j, const McpResource& v) {
  j = core::OrderedJson::object();
  j["uri"] = v.uri;
  j["name"] = v.name;
  j["description"] = v.description;
  j["mimeType"] = v.mime_type;
}

void to_json(core::OrderedJson& j, const McpResourceContent& v) {
  j = core::OrderedJson::object();
  j["uri"] = v.uri;
  j["mimeType"] = v.mime_type;
  j["text"] = v.text;
  j["blob"] = v.blob;
}

void to_json(core::OrderedJson& j, const McpPromptArgument& v) {
  j = core::OrderedJson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["required"] = v.required;
}

void to_json(core::OrderedJson& j, const McpPrompt& v) {
  j = core::OrderedJson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  // An absent list becomes null while an empty one becomes [], so the two remain distinguishable.
  if (v.arguments) {
    j["arguments"] = *v.arguments;
  } else {
    j["arguments"] = nullptr;
  }
}

void to_json(core::OrderedJson& j, const McpPromptMessage& v) {
  j = core::OrderedJson::object();
  j["role"] = v.role;
  core::OrderedJson content = core::OrderedJson::object();
  if (const auto* t = std::get_if<McpTextContent>(&v.content)) {
    content["type"] = "text";
    content["text"] = t->text;
  } else if (const auto* i = std::get_if<McpImageContent>(&v.content)) {
    content["type"] = "image";
    content["data"] = i->data;
    // Spelled mime_type here, unlike the mimeType of resources; the reader above takes either.
    content["mime_type"] = i->mime_type;
  } else {
    // The last alternative is fetched with std::get, so a further content type would throw here
    // until it has its own branch.
    const auto& r = std::get<McpResourceContentItem>(v.content);
    content["type"] = "resource";
    content["resource"] = r.resource;
  }
  j["content"] = std::move(content);
}

}  // namespace mcp
