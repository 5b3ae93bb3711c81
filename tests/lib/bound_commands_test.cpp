// Every command bound in the router's table, run with valid arguments, with
// each required key left out and with each key of the wrong JSON type. A
// command bound without a row here fails the test, so new commands bring
// their arguments along.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "commands/wechat_native.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "database/database.h"
#include "lib/router.h"
#include "support/desktop_tools.h"
#include "support/endpoint_env.h"
#include "support/fake_desktop.h"
#include "support/invoke.h"
#include "support/temp_home.h"
#include "wechat/wechat.h"

namespace {

using Json = nlohmann::json;

// One key of a command's JSON arguments, from which the loop below makes its faulty calls: one
// without the key, one with `bad` in its place and, for an optional key, one with null. Each call
// changes this key alone, so a refusal can be pinned on it.
struct Arg {
  // Quoted back in the expected error text, so it has to match the key the router reports letter
  // for letter, camelCase included.
  const char* key;
  // JSON source, not a plain string: it goes through Json::parse, so "1" is the number 1 and the
  // string needs its own quotes, R"("1")". Text that is no JSON would throw in the test itself.
  // The type may also be right and the range wrong, as in 2147483648, one above the largest signed
  // 32-bit value, or the record may be an object that lacks a member or holds a bad one.
  const char* bad;  // a value of the wrong JSON type
  // Defaults to true so that a row marks only its exceptions. When true, leaving the key out must
  // give the exact "missing required key" error; when false, both its absence and a null must get
  // past the argument check.
  bool required = true;
};

// The calls made for one command. A row gives two accepted calls, then two per required key and
// three per optional one. For get_logs, with three optional keys, that is 2 + 3 * 3 = 11 calls, of
// which 8 must get past the argument check and 3 must be refused.
struct Row {
  // Looked up in the router's table and repeated in the expected errors. A second row for the same
  // name does no harm to the coverage check, which keeps a set.
  const char* name;
  // The base every variant is copied from. It must be a JSON object, since members are added by
  // name, and must hold each required key. The call may have effects and is repeated, so the
  // operation has to bear running several times in the same database.
  const char* valid;  // arguments the adaptor accepts
  // Empty for a command without parameters. Nothing compares this list with what the command
  // really takes: a new required key shows up because `valid` is then refused, while a new
  // optional key has to be added here by hand.
  std::vector<Arg> args;
  // Comes last, so a desktop row without parameters still writes an empty `args` before it, as
  // capture_screen does.
  bool desktop = false;  // runs against the fake display and the stand-in desktop tools
};

// False because it fills Arg::required, the third value of an Arg. Both this and kDesktop are
// plain bools, so the compiler does not notice one used in the other's place: kOptional at the end
// of a Row would merely leave the fake display off.
constexpr bool kOptional = false;
// Fills Row::desktop, the fourth value of a Row.
constexpr bool kDesktop = true;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The structs hold bare pointers, which is fine only as long as the texts are string
// literals.
const std::vector<Row>& rows() {
  // Rows run from top to bottom against one database and one process, so their order counts:
  // stop_dingtalk_channel has to follow start_dingtalk_channel to end the task that one leaves
  // behind. Arguments are picked to disturb later rows little, which is why reset_app passes false
  // for all three of its flags, and addresses point at a local port so that no call depends on an
  // outside service.
  static const std::vector<Row> r = {
      // settings
      {"check_config", "{}", {}},
      {"get_config", "{}", {}},
      {"save_config", R"({"config":{"model":"m"}})", {{"config", R"("text")"}}},
      {"get_embedding_config", "{}", {}},
      {"save_embedding_config", R"({"config":{"use_main_config":true}})", {{"config", R"({"use_main_config":"yes"})"}}},
      {"test_api_connection", R"({"apiKey":"","baseUrl":"http://127.0.0.1:9"})",
       {{"apiKey", "1"}, {"baseUrl", "false"}, {"model", "[]", kOptional}}},
      // hosted accounts
      {"get_hosted_accounts", "{}", {}},
      {"get_hosted_account", R"({"id":1})", {{"id", R"("1")"}}},
      {"add_hosted_account", R"({"input":{"name":"n","website_url":"https://x"}})", {{"input", R"({"name":"n"})"}}},
      {"delete_hosted_account", R"({"id":1})", {{"id", "1.5"}}},
      {"save_account_credentials", R"({"id":1,"credentials":"{}"})", {{"id", "true"}, {"credentials", "{}"}}},
      {"authorize_hosted_account", R"({"id":99999})", {{"id", R"("1")"}}},
      {"capture_browser_credentials", R"({"id":99999})", {{"id", "1.5"}}},
      {"check_account_availability", R"({"id":99999})", {{"id", "null"}}},
      {"get_internal_platforms", "{}", {}},
      {"add_internal_platform_account", R"({"platform":"feishu"})",
       {{"platform", "7"}, {"name", "1", kOptional}, {"url", "{}", kOptional}}},
      {"get_platform_account", R"({"platform":"feishu"})", {{"platform", "null"}}},
      // logs and tasks
      {"get_logs", R"({"limit":5})", {{"limit", R"("5")", kOptional}, {"level", "1", kOptional}, {"offset", "0.5", kOptional}}},
      {"add_log", R"({"level":"info","source":"s","message":"m"})", {{"level", "1"}, {"source", "[]"}, {"message", "null"}}},
      {"clear_logs", "{}", {}},
      {"get_tasks", "{}", {{"limit", "true", kOptional}}},
      {"add_task", R"({"name":"n"})", {{"name", "5"}}},
      {"update_task", R"({"id":1,"status":"s","progress":1})", {{"id", R"("1")"}, {"status", "1"}, {"progress", "2147483648"}}},
      {"get_active_tasks", "{}", {}},
      // channels, WeChat register, skills, MCP, chat, scheduler
      {"add_channel", R"({"input":{"name":"n","channel_type":"t"}})", {{"input", "[]"}}},
      {"get_channels", "{}", {}},
      {"update_channel_status", R"({"id":1,"status":"s"})", {{"id", "null"}, {"status", "2"}}},
      {"delete_channel", R"({"id":1})", {{"id", R"("x")"}}},
      {"get_feishu_config", "{}", {}},
      {"save_feishu_config", R"({"appId":"a","appSecret":"s"})", {{"appId", "1"}, {"appSecret", "[]"}}},
      {"get_dingtalk_config", "{}", {}},
      {"save_dingtalk_config", R"({"clientId":"a","clientSecret":"s"})", {{"clientId", "1"}, {"clientSecret", "{}"}}},
      {"get_custom_channel_config", "{}", {}},
      {"save_custom_channel_config", R"({"config":{"name":"n","mode":"websocket"}})", {{"config", R"("text")"}}},
      // refused for its missing address: no channel starts
      {"start_custom_channel", R"({"config":{"name":"n","mode":"websocket"}})", {{"config", "[]"}}},
      {"stop_custom_channel", "{}", {}},
      {"get_custom_channel_status", "{}", {}},
      // Feishu: the open platform is a port that refuses
      {"start_feishu_channel", R"({"appId":"cli_x","appSecret":"s"})", {{"appId", "1"}, {"appSecret", "[]"}}},
      {"stop_feishu_channel", "{}", {}},
      {"get_feishu_status", "{}", {}},
      {"test_feishu_connection", R"({"appId":"cli_x","appSecret":"s"})", {{"appId", "{}"}, {"appSecret", "2"}}},
      // no hosted account, so the setup ends before the browser
      {"setup_feishu_app", "{}", {}},
      // DingTalk, against a closed port (the test points the platform there); the stop ends the task
      {"start_dingtalk_channel", R"({"clientId":"c","clientSecret":"s"})", {{"clientId", "1"}, {"clientSecret", "[]"}}},
      {"test_dingtalk_connection", R"({"clientId":"c","clientSecret":"s"})",
       {{"clientId", "null"}, {"clientSecret", "2"}}},
      {"get_dingtalk_status", "{}", {}},
      {"stop_dingtalk_channel", "{}", {}},
      // No "playwright" server runs, so the setup ends at its first browser call.
      {"setup_dingtalk_app", "{}", {}},
      {"clear_processed_wechat_messages", "{}", {}},
      {"mark_wechat_message_processed", R"({"content":"c"})", {{"content", "1"}}},
      {"is_wechat_message_processed", R"({"content":"c"})", {{"content", "[]"}}},
      // WeChat web sessions: the registry here refuses every launch at once.
      {"start_wechat_login", "{}", {}},
      {"start_wechat_account", "{}", {{"accountId", "1", kOptional}}},
      {"check_wechat_login", "{}", {}},
      {"check_wechat_account", R"({"accountId":"a"})", {{"accountId", "1"}}},
      {"stop_wechat", "{}", {}},
      {"stop_wechat_account", R"({"accountId":"a"})", {{"accountId", "[]"}}},
      {"get_wechat_status", "{}", {}},
      {"get_wechat_account_status", R"({"accountId":"a"})", {{"accountId", "{}"}}},
      {"get_all_wechat_accounts", "{}", {}},
      // and no session exists to read or type into
      {"send_wechat_message", R"({"message":"m"})", {{"message", "1"}}},
      {"send_to_wechat_account", R"({"accountId":"a","message":"m"})", {{"accountId", "[]"}, {"message", "{}"}}},
      {"poll_wechat_messages", "{}", {}},
      {"reset_wechat_cache", "{}", {}},
      {"get_wechat_raw_messages", "{}", {}},
      {"get_wechat_debug_info", "{}", {}},
      {"update_skill_enabled", R"({"id":1,"enabled":true})", {{"id", "1.0"}, {"enabled", "1"}}},
      {"delete_skill", R"({"id":999})", {{"id", "false"}}},
      {"get_skills", "{}", {}},
      {"get_skill_by_name", R"({"name":"x"})", {{"name", "1"}}},
      {"add_skill", R"({"input":{"name":"bound"}})", {{"input", R"({"name":1})"}}},
      {"update_skill_config", R"({"id":999,"config":"{}"})", {{"id", R"("1")"}, {"config", "{}"}}},
      {"update_skill_info", R"({"id":999})",
       {{"id", "1.5"}, {"description", "1", kOptional}, {"category", "[]", kOptional}}},
      {"get_search_config", "{}", {}},
      {"save_search_config", R"({"config":{"search_base_url":"","brave_api_key":""}})",
       {{"config", R"({"search_base_url":""})"}}},
      // No key is stored, so the search is refused before any request.
      {"web_search", R"({"query":"x"})", {{"query", "1"}, {"count", "-1", kOptional}}},
      {"fetch_text_from_url", R"({"url":"http://127.0.0.1:9/"})", {{"url", "[]"}}},
      {"fetch_skill_from_url", R"({"url":"http://127.0.0.1:9/"})", {{"url", "{}"}}},
      {"update_mcp_server_enabled", R"({"id":1,"enabled":false})", {{"id", R"("1")"}, {"enabled", R"("false")"}}},
      {"get_mcp_servers", "{}", {}},
      {"add_mcp_server", R"({"input":{"name":"n","command":"c"}})", {{"input", R"({"name":"n"})"}}},
      {"update_mcp_server", R"({"id":1,"input":{"name":"n","command":"c"}})", {{"id", R"("1")"}, {"input", "[]"}}},
      {"update_mcp_server_status", R"({"id":1,"status":"s"})", {{"id", "true"}, {"status", "1"}}},
      {"delete_mcp_server", R"({"id":999})", {{"id", "1.5"}}},
      {"start_mcp_servers", "{}", {}},
      {"stop_mcp_servers", "{}", {}},
      {"get_mcp_tools", "{}", {}},
      {"get_mcp_resources", "{}", {}},
      {"get_mcp_prompts", "{}", {}},
      // "arguments" takes any JSON value, so only its absence is refused.
      {"call_mcp_tool", R"({"server":"s","toolName":"t","arguments":{}})", {{"server", "1"}, {"toolName", "[]"}}},
      {"read_mcp_resource", R"({"server":"s","uri":"u"})", {{"server", "null"}, {"uri", "2"}}},
      {"get_mcp_prompt", R"({"server":"s","promptName":"p"})",
       {{"server", "1"}, {"promptName", "{}"}, {"arguments", "[]", kOptional}}},
      {"test_mcp_server", R"({"command":"/no/such/server"})",
       {{"command", "1"}, {"args", "1", kOptional}, {"env", "{}", kOptional}, {"workingDir", "[]", kOptional}}},
      {"install_mcp_server", R"({"input":{"name":"n","command":"/no/such/server"}})", {{"input", "[]"}}},
      {"run_mcp_post_install", R"({"command":" "})", {{"command", "1"}}},
      {"uninstall_mcp_package", R"({"command":"node","args":"x"})", {{"command", "1"}, {"args", "[]"}}},
      // runtimes
      {"check_bundled_runtimes", "{}", {}},
      {"check_runtime_environment", "{}", {}},
      {"get_runtime_path", "{}", {}},
      // keys without an archive or an installer, so nothing is fetched or run
      {"download_runtime", R"({"runtime":"uvx"})", {{"runtime", "1"}}},
      {"install_runtime", R"({"runtime":"npx"})", {{"runtime", "[]"}}},
      {"delete_chat_message", R"({"id":1})", {{"id", "[1]"}}},
      {"clear_chat_messages", "{}", {{"sessionId", "1", kOptional}}},
      {"get_chat_messages", R"({"sessionId":"s"})", {{"sessionId", "1", kOptional}, {"limit", R"("9")", kOptional}}},
      {"send_chat_message", R"({"role":"user","content":"hi"})",
       {{"sessionId", "1", kOptional}, {"role", "1"}, {"content", "{}"}}},
      {"get_cron_jobs", "{}", {}},
      {"add_cron_job", R"({"input":{"name":"n","schedule":"s","command":"c"}})", {{"input", R"({"name":"n","schedule":"s"})"}}},
      {"update_cron_job_enabled", R"({"id":1,"enabled":true})", {{"id", R"("1")"}, {"enabled", "0"}}},
      {"delete_cron_job", R"({"id":1})", {{"id", "1.5"}}},
      {"get_scheduled_tasks", "{}", {}},
      {"get_scheduled_task", R"({"id":1})", {{"id", "null"}}},
      {"add_scheduled_task", R"({"input":{"name":"n","task_type":"once","schedule":"s","prompt":"p"}})",
       {{"input", R"({"name":"n","task_type":"once","schedule":1,"prompt":"p"})"}}},
      {"update_scheduled_task", R"({"id":1,"input":{"name":"n","task_type":"once","schedule":"s","prompt":"p"}})",
       {{"id", "true"}, {"input", R"(["n"])"}}},
      {"update_scheduled_task_enabled", R"({"id":1,"enabled":false})", {{"id", "1.5"}, {"enabled", R"("no")"}}},
      {"delete_scheduled_task", R"({"id":1})", {{"id", "[]"}}},
      {"run_scheduled_task_now", R"({"id":99999})", {{"id", R"("1")"}}},
      {"save_scheduler_config", R"({"config":{"allow_ai_schedule":true}})", {{"config", R"({"allow_ai_schedule":1})"}}},
      // chat with the agent (AI is off in a fresh database, so each ends at once)
      {"start_chat_task_streaming", R"({"taskId":"task_1","messages":[{"role":"user","content":"hi"}]})",
       {{"taskId", "1"}, {"messages", R"([{"role":"user"}])"}}},
      {"chat_with_ai_stats", R"({"messages":[]})", {{"messages", R"({"role":"user","content":"hi"})"}}},
      {"chat_with_ai", R"({"messages":[]})", {{"messages", R"([{"role":"user","content":"hi","images":"x"}])"}}},
      {"cancel_chat_task", R"({"taskId":"task_1"})", {{"taskId", "[]"}}},
      {"get_scheduler_config", "{}", {}},
      // reset and statistics
      {"get_app_data_stats", "{}", {}},
      {"reset_app", R"({"clearDatabase":false,"clearRuntimes":false,"clearConfig":false})",
       {{"clearDatabase", "0"}, {"clearRuntimes", R"("no")"}, {"clearConfig", "null"}}},
      // brain storage
      {"get_memories_by_category_prefix", R"({"prefix":"p"})", {{"prefix", "1"}}},
      {"get_memories_by_category", R"({"category":"c"})", {{"category", "1"}}},
      {"get_memories_by_type", R"({"memoryType":"fact"})", {{"memoryType", "1"}}},
      {"get_distinct_memory_categories", "{}", {}},
      {"add_brain_interest_with_source", R"({"category":"c","name":"n","level":1,"source":"s","aiWeight":0.5})",
       {{"category", "1"}, {"name", "1"}, {"level", "1.5"}, {"source", "1"}, {"aiWeight", R"("0.5")"}}},
      {"update_interest_ai_weight", R"({"id":1,"weight":2})", {{"id", "2.5"}, {"weight", "true"}}},
      {"update_session_summary", R"({"sessionId":"s","summary":"x"})",
       {{"sessionId", "1"}, {"summary", "1"}, {"title", "1", kOptional}}},
      {"get_or_create_chat_session", R"({"sessionId":"s"})", {{"sessionId", "1"}}},
      {"get_unsummarized_sessions", "{}", {}},
      {"add_memory_category", R"({"name":"n"})",
       {{"name", "1"}, {"parentId", R"("1")", kOptional}, {"icon", "1", kOptional}, {"color", "1", kOptional},
        {"description", "1", kOptional}}},
      {"get_memory_category_tree", "{}", {}},
      {"get_category_children", "{}", {{"parentId", "1.5", kOptional}}},
      {"get_memory_categories", "{}", {}},
      {"get_brain_skills", "{}", {}},
      {"add_brain_skill", R"({"name":"n"})", {{"name", "1"}, {"description", "1", kOptional}, {"category", "1", kOptional}}},
      {"toggle_brain_skill", R"({"id":1,"enabled":true})", {{"id", R"("1")"}, {"enabled", "1"}}},
      {"delete_brain_skill", R"({"id":1})", {{"id", "null"}}},
      {"generate_mock_data", "{}", {}},
      {"get_vector_memory_count", "{}", {}},
      {"init_vector_db", "{}", {}},
      {"sync_all_memories_to_vector", "{}", {}},
      {"trigger_brain_action", R"({"action":"no such action"})", {{"action", "1"}}},
      // brain status, settings and statistics
      {"get_brain_status", "{}", {}},
      {"get_brain_config", R"({"key":"k"})", {{"key", "null"}}},
      {"set_brain_config", R"({"key":"k","value":"v"})", {{"key", "[]"}, {"value", "5"}}},
      {"get_owner_email", "{}", {}},
      {"set_owner_email", R"({"email":""})", {{"email", "false"}}},
      {"get_memory_stats", "{}", {}},
      {"get_brain_activity_stats", "{}", {}},
      {"cleanup_expired_memories", R"({"retentionDays":90,"minImportance":3})",
       {{"retentionDays", "90.5"}, {"minImportance", R"("3")"}}},
      // brain records: thoughts, todos, interests, actions, notifications
      {"add_brain_thought", R"({"thoughtType":"t","content":"c"})",
       {{"thoughtType", "1"}, {"content", "[]"}, {"source", "1", kOptional}}},
      {"get_brain_thoughts", "{}", {{"limit", "90.5", kOptional}}},
      {"delete_brain_thought", R"({"id":1})", {{"id", R"("1")"}}},
      {"clear_brain_thoughts", "{}", {{"thoughtType", "1", kOptional}}},
      {"add_brain_todo", R"({"title":"t","priority":1})",
       {{"title", "1"}, {"priority", "2147483648"}, {"source", "1", kOptional}, {"todoType", "{}", kOptional},
        {"description", "true", kOptional}}},
      {"get_brain_todos", "{}", {}},
      {"update_brain_todo", R"({"id":1,"status":"completed"})", {{"id", "90.5"}, {"status", "1"}}},
      {"delete_brain_todo", R"({"id":1})", {{"id", "null"}}},
      {"get_pending_ai_todos", "{}", {}},
      {"add_brain_interest", R"({"category":"c","name":"n","level":1})",
       {{"category", "1"}, {"name", "null"}, {"level", "1.5"}, {"source", "1", kOptional}}},
      {"get_brain_interests", "{}", {}},
      {"update_brain_interest", R"({"id":1,"name":"n","level":2})",
       {{"id", R"("1")"}, {"name", "1"}, {"level", "-2147483649"}, {"notes", "[]", kOptional}}},
      {"delete_brain_interest", R"({"id":1})", {{"id", "[]"}}},
      {"add_brain_action", R"({"title":"t"})",
       {{"title", "1"}, {"actionType", "1", kOptional}, {"content", "1", kOptional},
        {"relatedTodoId", "90.5", kOptional}, {"source", "{}", kOptional}}},
      {"get_brain_actions", "{}", {}},
      {"update_brain_action", R"({"id":1,"title":"t"})", {{"id", "true"}, {"title", "1"}, {"content", "1", kOptional}}},
      {"delete_brain_action", R"({"id":1})", {{"id", "1.5"}}},
      {"clear_brain_actions", R"({"days":30})", {{"days", "90.5", kOptional}}},
      {"get_brain_actions_count", "{}", {}},
      {"get_brain_notifications", R"({"limit":-1})", {{"limit", R"("5")", kOptional}}},
      {"mark_notification_read", R"({"id":1})", {{"id", R"("1")"}}},
      {"mark_all_notifications_read", "{}", {}},
      // the entity graph
      {"get_entity_subgraph", R"({"entityName":"e"})", {{"entityName", "1"}}},
      {"get_knowledge_graph", R"({"limit":10})", {{"limit", "-1"}}},
      {"get_entity_related_memories", R"({"entityId":1})", {{"entityId", R"("1")"}}},
      {"search_knowledge_entities", R"({"query":"","limit":10})", {{"query", "1"}, {"limit", "90.5"}}},
      {"extract_entities_from_memory", R"({"memoryId":1,"entities":[["a","person",null]],"relations":[]})",
       {{"memoryId", R"("1")"}, {"entities", R"([["a","person"]])"}, {"relations", R"([{"source":"a"}])"}}},
      // memories
      {"get_brain_memories", "{}", {}},
      {"update_brain_memory", R"({"id":1,"content":"c","importance":3})",
       {{"id", "1.5"}, {"content", "1"}, {"importance", R"("3")"}}},
      {"delete_brain_memory", R"({"id":1})", {{"id", "false"}}},
      // memory capture and search (no embedding key in a fresh database: nothing is requested)
      {"add_brain_memory", R"({"category":"c","content":"x","importance":1})",
       {{"category", "1"}, {"content", "[]"}, {"importance", "1.5"}}},
      {"add_brain_memory_enhanced", R"({"content":"x","category":"c","importance":1,"memoryType":"fact"})",
       {{"content", "1"}, {"category", "null"}, {"importance", R"("1")"}, {"memoryType", "{}"},
        {"sourceUrl", "1", kOptional}, {"sourceSessionId", "[]", kOptional}, {"categoryId", "1.5", kOptional}}},
      {"add_memory_with_embedding", R"({"content":"x","category":"c","importance":1})",
       {{"content", "true"}, {"category", "1"}, {"importance", "2147483648"}}},
      {"search_memories_semantic", R"({"query":"q","limit":1})", {{"query", "1"}, {"limit", "-1"}}},
      {"search_memories_hybrid", R"({"query":"q","limit":1})", {{"query", "[]"}, {"limit", R"("1")"}}},
      {"summarize_chat_to_memory", "{}", {{"sessionId", "1", kOptional}}},
      // media
      {"save_media_from_base64", R"({"source":"s","dataUri":"not a data URI"})", {{"source", "1"}, {"dataUri", "[]"}}},
      {"read_media_file", R"({"path":"media/s/none.png"})", {{"path", "{}"}}},
      // model registry, routing and AI settings (no key anywhere: nothing reaches a network)
      {"get_ai_models", "{}", {}},
      {"add_ai_model", R"({"input":{"name":"n","api_format":"openai","api_base_url":"http://127.0.0.1:9","api_key":"","model":"m","temperature":0.7,"max_tokens":10}})",
       {{"input", R"({"name":"n"})"}}},
      {"update_ai_model", R"({"id":1,"input":{"name":"n","api_format":"openai","api_base_url":"http://127.0.0.1:9","api_key":"","model":"m","temperature":1,"max_tokens":10}})",
       {{"id", R"("1")"}, {"input", "[]"}}},
      {"delete_ai_model", R"({"id":99})", {{"id", "1.5"}}},
      {"set_default_ai_model", R"({"id":1})", {{"id", "null"}}},
      {"get_model_routing", "{}", {}},
      {"set_model_routing", R"({"scenario":"chat","modelId":1})", {{"scenario", "1"}, {"modelId", R"("1")", kOptional}}},
      {"get_routing_mode", "{}", {}},
      {"set_routing_mode", R"({"mode":"auto"})", {{"mode", "true"}}},
      {"get_auto_route_result", "{}", {}},
      {"trigger_auto_routing", "{}", {}},
      {"get_ai_config", "{}", {}},
      {"save_ai_config", R"({"config":{"enabled":false,"api_format":"openai","api_base_url":"http://127.0.0.1:9","api_key":"","model":"m","temperature":0.7,"max_tokens":10,"system_prompt":"","memory_mode":"none"}})",
       {{"config", R"({"enabled":"no"})"}}},
      {"test_ai_connection", "{}", {}},
      {"test_ai_model_connection", R"({"modelId":1})", {{"modelId", R"("1")"}}},
      // the WeChat window (no WeChat here: each ends at the activation)
      {"wechat_native_launch", "{}", {}},
      {"wechat_native_get_contacts", "{}", {}},
      {"wechat_native_get_unread", "{}", {}},
      {"wechat_native_get_messages", R"({"count":3})", {{"count", "-1", kOptional}}},
      {"wechat_native_select_contact", R"({"contactName":"张三"})", {{"contactName", "1"}}},
      {"wechat_native_send_message", R"({"message":"你好"})", {{"message", "[]"}}},
      // desktop automation
      {"capture_app_screen", R"({"appName":"a"})", {{"appName", "1"}}, kDesktop},
      {"capture_screen", "{}", {}, kDesktop},
      {"launch_app", R"({"appName":"a"})", {{"appName", "[]"}}, kDesktop},
      {"activate_app", R"({"appName":"a"})", {{"appName", "null"}}, kDesktop},
      {"is_app_running", R"({"appName":"a"})", {{"appName", "true"}}, kDesktop},
      {"get_installed_apps", "{}", {}, kDesktop},
      {"simulate_click", R"({"x":1,"y":2})", {{"x", "10.5"}, {"y", "2147483648"}}, kDesktop},
      {"simulate_type", R"({"text":"t"})", {{"text", "{}"}}, kDesktop},
      {"simulate_key", R"({"key":"enter"})", {{"key", "13"}}, kDesktop},
      {"get_mouse_position", "{}", {}, kDesktop},
      {"run_automation_sequence", R"({"steps":[{"action":"wait","params":{"ms":0}}]})",
       {{"steps", R"([{"action":"wait"}])"}}, kDesktop},
      // the vision test (the model is off in a fresh database, so a start is refused at once)
      {"start_vision_test", R"({"appName":"a","taskDescription":"t"})",
       {{"appName", "1"}, {"taskDescription", "[]"}, {"maxIterations", "-1", kOptional}, {"delayMs", "1.5", kOptional}}},
      {"stop_vision_test", "{}", {}},
      {"get_vision_test_status", "{}", {}},
      {"vision_test_capture_preview", R"({"appName":"a"})", {{"appName", "{}"}}, kDesktop},
  };
  return r;
}

// Tells a refusal of the arguments from a refusal by the operation itself, going by the start of
// the error text alone. A web_search turned down for want of a key yields false here, as does a
// success. Changing the router's "invalid args" wording means changing it here and in the prefix
// built below.
bool is_argument_rejection(const commands::Answer& a) {
  // The test for failure comes first because error() may be read only when the answer holds no
  // value.
  return !a && a.error().starts_with("invalid args");
}

// Sets up one home directory, database, app and router for all rows, then checks the table in both
// directions: each row must name a bound command, and each bound command must have a row. In
// between, every row's arguments are run as given, with an extra member, and with one key at a
// time removed or spoiled. Locals are destroyed in reverse order, also when an ASSERT leaves the
// test early, and the set-up below relies on that.
TEST(BoundCommands, EachRunsWithValidAndRejectsBadArguments) {
  // Declared first and so destroyed last: the log directory and the app below are given paths
  // inside it.
  testing_support::TempHome home;
  testing_support::ScopedEnv env;
  // The platforms are ports that refuse, so the start and test rows end at once.
  env.no_proxy()
      .endpoint(core::kDingtalkApi, "http://127.0.0.1:9")
      .endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9")
      .endpoint(core::kFeishuApi, "http://127.0.0.1:9");
  // The DingTalk setup row truncates its setup file, which must not be /tmp's.
  struct SetupLogDir {
    // The directory is set through a free function, so the setting would outlast this test if
    // nothing took it back.
    explicit SetupLogDir(const std::filesystem::path& dir) { core::set_debug_log_dir(dir); }
    // Putting the default back in a destructor covers the early return of a failed ASSERT too. It
    // runs before `home` is destroyed, so later tests in the same program are not left with a path
    // into a directory that belonged to this one.
    ~SetupLogDir() { core::set_debug_log_dir({}); }
  } setup_log_dir(home.root());
  // One database serves all rows, and what a row stores is there for the rows after it. The rows
  // that count on a fresh database, such as those expecting AI to be off, hold only while no
  // earlier row changes that setting; save_ai_config therefore stores "enabled": false.
  auto db = database::Database::open().value();
  testing_support::TestApp app(home.data_dir());
  lib::Router router;
  // Has to come before the first call: a command that needs the database is otherwise refused with
  // the "state not managed" error that the second test expects.
  router.set_database(db);
  // The router is handed a pointer, not the object. `app` is declared before the router and so is
  // still alive when the router is destroyed.
  router.set_app(&app);
  // Launching WeChat waits a second before it raises it.
  struct PassingWechatClock {
    // A member, so that it lives exactly as long as the settings that point to it. With
    // Sleeps::pass the code under test does not spend the wait in real time.
    core::ManualClock clock{core::ManualClock::Sleeps::pass};
    // Installs the clock on construction, ahead of the first wechat_native row.
    PassingWechatClock() {
      commands::wechat_native::Settings s;
      // Only an address is stored in the settings, so the clock must not be destroyed or moved
      // while they are in force.
      s.clock = &clock;
      commands::wechat_native::set_settings(s);
    }
    // A destructor's body runs before the members are destroyed, so the default settings are back
    // in place while `clock` still exists and no pointer to a dead clock remains.
    ~PassingWechatClock() { commands::wechat_native::set_settings({}); }
  } wechat_clock;
  // No browser is started: launch options with no time to answer are refused.
  wechat::WechatOptions no_launch;
  no_launch.request_timeout = std::chrono::milliseconds(0);
  // The returned manager is ignored; the call is made to hand over these options, and it has to
  // happen before the first row that starts a WeChat session.
  wechat::wechat_manager(core::Services::current(), no_launch);

  // Collects the names that have rows, for the comparison with the router's table after the loop.
  std::set<std::string> covered;
  for (const auto& row : rows()) {
    covered.insert(row.name);
    // Catches a command that was renamed or removed while its row stayed. It is an ASSERT because
    // further calls to an unbound name would say nothing about arguments; it ends the whole test,
    // so the later rows and the coverage check are not reached.
    ASSERT_NE(router.table().find(row.name), nullptr) << row.name << " has a row but is not bound";
    const std::string name = row.name;
    // Both optionals belong to a single pass of the loop: they are empty for an ordinary row, and
    // a desktop row's fakes are gone before the next row starts. The display, declared second, is
    // taken down before the tools.
    std::optional<testing_support::DesktopTools> tools;
    std::optional<testing_support::Installed> display;
    // The fakes must be in place before the first call below. The wechat_native rows do without
    // them on purpose, as they are meant to end at the activation.
    if (row.desktop) {
      tools.emplace();
      display.emplace(std::make_shared<testing_support::FakeDesktop>());
    }

    // Valid arguments pass the adaptor (the operation may still refuse),
    // also with members no parameter names.
    Json valid = Json::parse(row.valid);
    // The arguments are handed over as JSON text, so each call passes through the same reading and
    // checking, bad values included.
    auto answer = testing_support::invoke(router, name, valid.dump());
    // Success is not demanded, only that the arguments were accepted. Reading error() in the
    // message is fine: gtest evaluates it only if the check fails, and then the answer does hold
    // an error.
    EXPECT_FALSE(is_argument_rejection(answer)) << name << ": " << answer.error();
    // A copy, because `valid` has to stay unchanged as the base for the variants below.
    Json extra = valid;
    // The library reads the inner pair as an object, so the added member is {"a": 1}: a nested
    // value must be ignored as well, not just a plain one.
    extra["__unrelated"] = {{"a", 1}};
    EXPECT_FALSE(is_argument_rejection(testing_support::invoke(router, name, extra.dump()))) << name;

    // Each variant starts from a new copy of `valid`, so no call carries more than one fault and
    // the key named in the error is certain.
    for (const auto& a : row.args) {
      // The common start of both expected refusals. For delete_skill and its key this gives
      // "invalid args `id` for command `delete_skill`: ".
      const std::string prefix = "invalid args `" + std::string(a.key) + "` for command `" + name + "`: ";
      Json without = valid;
      // Erasing a key that is not there does nothing. Many optional keys are absent from `valid`,
      // `limit` of get_tasks for one, and for them this call simply repeats the valid one.
      without.erase(a.key);
      auto missing = testing_support::invoke(router, name, without.dump());
      if (a.required) {
        // An ASSERT, since the next line reads error(), which needs a failed answer.
        ASSERT_FALSE(missing.has_value()) << name << " without " << a.key;
        // Compared in full, unlike the mistyped case. For delete_skill without its key the whole
        // text is "invalid args `id` for command `delete_skill`: command delete_skill missing
        // required key id".
        EXPECT_EQ(missing.error(), prefix + "command " + name + " missing required key " + a.key);
      } else {
        EXPECT_FALSE(is_argument_rejection(missing)) << name << " without its optional " << a.key;
        // For an optional key null must count as not given. Required keys skip this step; for some
        // of them the row uses null as the bad value instead, as get_platform_account does.
        Json null_valued = valid;
        null_valued[a.key] = nullptr;
        EXPECT_FALSE(is_argument_rejection(testing_support::invoke(router, name, null_valued.dump())))
            << name << " with " << a.key << " null";
      }
      Json mistyped = valid;
      // Adds the key if `valid` does not have it, so optional keys are spoiled too. Parsing keeps
      // the kind of number: the 1.0 given as `id` to update_skill_enabled stays a floating-point
      // value when written out again, and must be refused although it is whole.
      mistyped[a.key] = Json::parse(a.bad);
      // Only the start of this error is compared, as the rest depends on the value and type. The
      // "missing field" form is there for records: add_hosted_account gets an `input` with a name
      // but no website_url, so the key is present and the fault lies inside it.
      auto wrong = testing_support::invoke(router, name, mistyped.dump());
      // Fails when the command accepts the bad value, for instance after a parameter was widened
      // to take more types. The row then needs another `bad`, or, if any value is now fine, no
      // entry for this key, as with `arguments` of call_mcp_tool.
      ASSERT_FALSE(wrong.has_value()) << name << " with " << a.key << " = " << a.bad;
      // The JSON reader's reason: a type or range, or a record's own member.
      EXPECT_TRUE(wrong.error().starts_with(prefix + "invalid ") || wrong.error().starts_with(prefix + "missing field"))
          << wrong.error();
    }
  }
  // The opposite direction of the lookup at the top of the loop: from the router's table back to
  // the rows.
  for (const auto& [name, cmd] : router.table().rows()) {
    // An EXPECT rather than an ASSERT, so a single run names all the commands that still need a
    // row.
    EXPECT_TRUE(covered.count(name)) << name << " is bound but has no row here";
  }
}

// Covers the router without its database: a command that uses the handle must be refused with a
// clear error, and one that does not must still work.
TEST(BoundCommands, DatabaseCommandsNeedTheRegisteredHandle) {
  lib::Router router;  // no database registered
  // No arguments are passed, and get_logs has only optional keys, so a missing key cannot be the
  // reason for the refusal. The text is compared whole, with the field and the command named in
  // it, so rewording it in the router means changing it here.
  EXPECT_EQ(testing_support::invoke_error(router, "get_logs"),
            "state not managed for field `db` on command `get_logs`. The state must be registered before this "
            "command is used.");
  // Run on the same bare router, which shows that the refusal above is tied to the command's need
  // for the database and not to the router being incomplete.
  EXPECT_EQ(testing_support::invoke(router, "check_config").has_value(), true) << "needs no state";
}

}  // namespace
