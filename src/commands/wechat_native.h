#pragma once
// Control of the WeChat desktop application through pictures of its window.
//
// WeChat offers no interface of its own, so each command brings it to the
// front, photographs its window, sends the picture with the command's prompt
// to the default model (an OpenAI-style chat-completions request made here,
// not through AiClient) and reads the JSON that the model answers. The
// acting commands then click and type at the positions the model named,
// offset by the window's origin on the screen.
//
// The model's positions are taken as points inside the window: on this
// build a window's pixels and points are the same.
//
// Every function blocks its thread (children, captures, input, the model
// request and the waits): call them on the blocking pool. The commands keep
// no state; two of them running at once act on the same window interleaved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "database/handle.h"
#include "local_automation/local_automation.h"

namespace core {
class Clock;
}
namespace ai {
struct AiConfig;
}

namespace commands {
class CommandTable;
void register_wechat_native_commands(CommandTable& table);
}  // namespace commands

namespace commands::wechat_native {

struct WechatContact {
  std::string name;
  bool has_unread = false;
  std::optional<std::string> last_message;
  bool operator==(const WechatContact&) const = default;
};

struct WechatChatMessage {
  std::string content;
  bool is_self = false;
  std::optional<std::string> time;
  bool operator==(const WechatChatMessage&) const = default;
};

struct WechatAnalysisResult {
  bool success = false;
  std::optional<std::vector<WechatContact>> contacts;
  std::optional<std::vector<WechatChatMessage>> messages;
  std::optional<std::string> current_chat;
  std::optional<std::string> error;
};

void to_json(core::OrderedJson& j, const WechatContact& c);
void to_json(core::OrderedJson& j, const WechatChatMessage& m);
void to_json(core::OrderedJson& j, const WechatAnalysisResult& r);
// name and has_unread (content and is_self) required; the third optional.
void read_json(core::JsonReader& reader, WechatContact& c);
void read_json(core::JsonReader& reader, WechatChatMessage& m);

// What the commands run with. The program uses the defaults; tests move
// the clock, shorten the request limit, give python3 its own PATH and
// stand in for the capture's rare outcomes.
struct Settings {
  core::Clock* clock = nullptr;  // null: the real clock
  std::chrono::milliseconds request_limit{std::chrono::seconds(120)};
  // Set: the whole environment of the window-origin child instead of the
  // program's own.
  std::optional<std::vector<std::string>> script_env;
  // Set: takes the window's picture instead of local_automation's capture.
  std::function<local_automation::ScreenshotResult(const std::string& app)> capture;
};
Settings settings();
void set_settings(const Settings& s);

// ---- Reading the model's answer ----------------------------------------

// The answer without its fences (as the vision decision strips them) read
// as exactly one JSON value, or the reader's text (valid UTF-8).
Result<core::Json> read_answer(std::string_view answer);
// A member read as a whole list of records: empty when it is absent, not a
// list, or any entry does not read.
std::vector<WechatContact> contacts_of(const core::Json& answer);
std::vector<WechatChatMessage> messages_of(const core::Json& answer);
// A JSON integer in the signed 64-bit range, cut to its low 32 bits; 0 for
// anything else, also a missing member.
int32_t coordinate(const core::Json& object, std::string_view key);

// ---- The window origin --------------------------------------------------

// The python3 script that prints the origin of the first on-screen window
// whose owner contains the name, or "-1,-1".
std::string window_position_script(std::string_view name);
// python3's output read as "x,y": two signed 32-bit decimals, both 0 or
// more; none otherwise.
std::optional<std::pair<int32_t, int32_t>> parse_window_origin(std::string_view output);
// Runs the script; none when python3 cannot start, fails or prints no
// usable origin.
std::optional<std::pair<int32_t, int32_t>> get_app_window_position(const std::string& name);

// ---- The model ------------------------------------------------------------

// The prompts, byte for byte.
std::string contacts_prompt();
std::string unread_prompt();
std::string messages_prompt(uint32_t count);
std::string contact_position_prompt(std::string_view contact_name);
std::string send_targets_prompt();

// One request with the prompt and the PNG (base64) to the model; the
// answer's text.
Result<std::string> analyze_image_with_ai(const ::ai::AiConfig& config, const std::string& image_base64,
                                          const std::string& prompt);

// ---- The commands ---------------------------------------------------------

Result<std::string> wechat_native_launch();
Result<WechatAnalysisResult> wechat_native_get_contacts(const database::DbHandle& db);
Result<WechatAnalysisResult> wechat_native_get_unread(const database::DbHandle& db);
Result<WechatAnalysisResult> wechat_native_get_messages(const database::DbHandle& db,
                                                        std::optional<uint32_t> count);
Result<std::string> wechat_native_select_contact(const database::DbHandle& db, const std::string& contact_name);
Result<std::string> wechat_native_send_message(const database::DbHandle& db, const std::string& message);

}  // namespace commands::wechat_native
