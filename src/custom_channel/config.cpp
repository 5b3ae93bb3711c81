// The custom channel's settings: their JSON forms, storage, the transports'
// reading of them with the defaults, and the path lookup the transports
// read incoming messages with.
#include <nlohmann/json.hpp>

#include "custom_channel/custom_channel.h"
#include "database/database.h"

namespace custom_channel {

namespace {

// One row per mode: `json` is the text read and written in settings, `label` the one for display.
// Both directions of the conversion go through kModes, so a mode without a row can be neither read
// nor named.
struct ModeName {
  ChannelMode mode;
  std::string_view json;
  std::string_view label;
};
constexpr ModeName kModes[] = {
    {ChannelMode::websocket, "websocket", "WebSocket"},
    {ChannelMode::http_polling, "http_polling", "HTTP 轮询"},
    {ChannelMode::http_webhook, "http_webhook", "HTTP Webhook"},
};
// Spelled out by hand for the error texts, so it has to change together with the `json` column of
// kModes.
constexpr std::string_view kExpectedModes = "one of `websocket`, `http_polling`, `http_webhook`";

const ModeName& mode_name(ChannelMode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m;
  }
  // Only a value without a row gets here; it passes for the first row, websocket, which makes the
  // order of kModes matter.
  return kModes[0];
}

// A TCP port: an integer from 0 to 65535, refused with the reader's own
// texts for other integers and other kinds.
struct Port {
  uint16_t number = 0;
};
Status read_value(const core::JsonReader& ctx, Port& out) {
  const core::Json& n = ctx.node();
  if (!n.is_number_integer()) return fail("invalid type: " + core::describe_json_value(n) + ", expected u16");
  // The JSON library holds parsed non-negative integers as unsigned and negative ones as signed,
  // so each is compared in its own type: 65536 fails the first test, -1 the second. A float such
  // as 80.0 was already refused above.
  if (n.is_number_unsigned() ? n.get<uint64_t>() > 65535 : n.get<int64_t>() < 0 || n.get<int64_t>() > 65535) {
    return fail("invalid value: " + core::describe_json_value(n) + ", expected u16");
  }
  out.number = static_cast<uint16_t>(n.get<int64_t>());
  return {};
}

}  // namespace

std::string_view to_string(ChannelMode mode) { return mode_name(mode).json; }
std::string_view label(ChannelMode mode) { return mode_name(mode).label; }

// The match is exact and case-sensitive: "websocket" is accepted, the label "WebSocket" is not. On
// failure `out` keeps its old value.
Status read_value(const core::JsonReader& ctx, ChannelMode& out) {
  const core::Json& n = ctx.node();
  if (!n.is_string()) {
    return fail("invalid type: " + core::describe_json_value(n) + ", expected " + std::string(kExpectedModes));
  }
  const auto& text = n.get_ref<const std::string&>();
  for (const auto& m : kModes) {
    if (text == m.json) {
      out = m.mode;
      return {};
    }
  }
  return fail("unknown variant `" + text + "`, expected " + std::string(kExpectedModes));
}

void read_json(core::JsonReader& r, CustomChannelConfig& c) {
  // Read through Port rather than straight into the uint16_t, so that the range check and its
  // texts above apply.
  std::optional<Port> port;
  r.record("struct CustomChannelConfig").no_duplicates();
  r.req("name", c.name)
      .req("mode", c.mode)
      .opt("ws_url", c.ws_url)
      .opt("poll_url", c.poll_url)
      .opt("reply_url", c.reply_url)
      .opt("poll_interval_secs", c.poll_interval_secs)
      .opt("webhook_port", port)
      .opt("auth_header", c.auth_header)
      .opt("message_field", c.message_field)
      .opt("user_id_field", c.user_id_field)
      .opt("reply_field", c.reply_field);
  c.webhook_port = port ? std::optional<uint16_t>(port->number) : std::nullopt;
}

// Keys keep the order they are added in. A new setting needs a line both here and in read_json, or
// it is lost between saving and loading.
void to_json(core::OrderedJson& j, const CustomChannelConfig& c) {
  j = core::OrderedJson::object();
  j["name"] = c.name;
  j["mode"] = to_string(c.mode);
  j["ws_url"] = c.ws_url;
  j["poll_url"] = c.poll_url;
  j["reply_url"] = c.reply_url;
  j["poll_interval_secs"] = c.poll_interval_secs;
  j["webhook_port"] = c.webhook_port;
  j["auth_header"] = c.auth_header;
  j["message_field"] = c.message_field;
  j["user_id_field"] = c.user_id_field;
  j["reply_field"] = c.reply_field;
}

Result<std::string> write_config_text(const CustomChannelConfig& c) {
  core::OrderedJson j;
  to_json(j, c);
  return core::dump_compact(j);
}

Result<CustomChannelConfig> read_config_text(std::string_view text) {
  return core::read_json_text<CustomChannelConfig>(text);
}

// A missing database, a failed read, no stored value, empty text and unparsable text all answer
// nullopt, so callers cannot tell a channel never set up from one whose settings are unreadable.
std::optional<CustomChannelConfig> load_config(const DbHandle& db) {
  if (!db) return std::nullopt;
  // A value sealed with a lost key fails to read, like any unusable text.
  auto stored = db->get_config_value(kConfigKey);
  // Three layers in order: the read itself failed, nothing is stored under the key, the stored
  // text is empty.
  if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
  auto config = read_config_text(**stored);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// `db` must be set here. The text is built before the database is touched, so a failure to write
// it out leaves the stored settings as they were.
Status save_config(const DbHandle& db, const CustomChannelConfig& c) {
  auto text = write_config_text(c);
  if (!text) return fail(std::move(text.error()));
  return db->set_config(kConfigKey, *text);
}

std::optional<std::string> extract_json_field(const core::Json& value, std::string_view path) {
  return core::text_at(value, path);
}

// Starts from the defaults of TransportSettings and replaces only what the config holds. A present
// value counts even when empty or zero: a poll_interval_secs of 0 is passed on as 0, and an empty
// message_field replaces the default. Only an empty auth_header is treated as absent.
TransportSettings transport_settings(const CustomChannelConfig& c) {
  TransportSettings s;
  if (c.message_field) s.message_field = *c.message_field;
  if (c.user_id_field) s.user_id_field = *c.user_id_field;
  if (c.reply_field) s.reply_field = *c.reply_field;
  if (c.auth_header && !c.auth_header->empty()) s.auth = *c.auth_header;
  if (c.poll_interval_secs) s.poll_interval_secs = *c.poll_interval_secs;
  if (c.webhook_port) s.webhook_port = *c.webhook_port;
  return s;
}

}  // namespace custom_channel
