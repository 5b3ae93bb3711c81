#pragma once
// The flat AI settings commands ("get_ai_config", "save_ai_config") and the
// connection test of the configured model ("test_ai_connection").
//
// The two settings commands are synchronous and run on the main thread; the
// test is asynchronous and blocks its thread of the blocking pool on one
// model call that executes nothing from the answer.
#include <string>
#include <string_view>

#include "ai/config.h"
#include "commands/adaptor.h"
#include "core/result.h"

namespace commands::ai {

// The one message both connection tests send.
inline constexpr std::string_view kConnectionTestMessage = "请回复'连接成功'四个字";

// What chat would use now (the default model, else the flat keys), the key
// masked. Never fails.
::ai::AiConfig get_ai_config(const DbHandle& db);

// Writes the nine "ai_" keys in their fixed order, skipping the key when it
// comes back masked; the first failing write ends it with the storage
// error's text. A base URL that is neither empty nor http(s) is refused
// before anything is written. When a model is the default, its row then
// takes the saved endpoint (format, base URL, model, temperature, token
// limit, key), since loaders prefer the default model over the flat keys.
Status save_ai_config(const DbHandle& db, const ::ai::AiConfig& config);

// The fixed test message to the configured model; answers its reply.
Result<std::string> test_ai_connection(const DbHandle& db);

}  // namespace commands::ai
