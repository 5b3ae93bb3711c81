// Which pages and settings sections the running back end can serve. Each
// feature names commands that can be asked safely: getters with harmless
// arguments, or commands called without their required key, which the
// router rejects before anything runs. A feature is shown when none of them
// answers "Command X not found". Commands that cannot be probed without an
// effect (tests, clearing, automatic routing) land with the ones named here.
import { invoke, isMissingCommand } from "./bridge";

export type FeatureId = "chat" | "aiSettings" | "models" | "routing" | "embedding" | "logs" | "data" | "skills" | "mcp"
  | "brain" | "brainCapture" | "scheduled" | "cronJobs" | "wechat" | "channels" | "feishuTab" | "dingtalkTab"
  | "accounts";

export const FEATURES: Record<FeatureId, string[]> = {
  chat: ["start_chat_task_streaming", "cancel_chat_task", "get_chat_messages", "send_chat_message"],
  aiSettings: ["get_ai_config", "save_ai_config"],
  models: ["get_ai_models", "add_ai_model", "update_ai_model", "delete_ai_model", "set_default_ai_model",
    "test_ai_model_connection"],
  routing: ["get_routing_mode", "set_routing_mode", "get_model_routing", "set_model_routing",
    "get_auto_route_result", "get_ai_models"],
  embedding: ["get_embedding_config", "save_embedding_config"],
  logs: ["get_logs"],
  data: ["get_app_data_stats", "reset_app"],
  accounts: ["get_hosted_accounts", "add_hosted_account", "delete_hosted_account", "get_internal_platforms",
    "add_internal_platform_account", "authorize_hosted_account", "capture_browser_credentials",
    "check_account_availability"],
  // start_mcp_servers is left out: it takes no argument, so a probe would start the servers.
  skills: ["get_skills", "add_skill", "update_skill_enabled", "update_skill_info", "update_skill_config", "delete_skill",
    "get_mcp_servers", "add_mcp_server", "run_mcp_post_install", "get_hosted_accounts", "add_internal_platform_account",
    "fetch_text_from_url"],
  // Never "start_mcp_servers" (it would start them) nor the blocking listings,
  // which wait while servers start.
  mcp: ["get_mcp_servers", "download_runtime", "install_mcp_server", "update_mcp_server_enabled", "update_mcp_server",
    "uninstall_mcp_package", "delete_mcp_server"],
  // Never the no-argument runs: "sync_all_memories_to_vector", "mark_all_notifications_read".
  brain: ["get_brain_status", "trigger_brain_action", "get_brain_config", "set_brain_config", "get_owner_email",
    "set_owner_email", "get_memory_stats", "get_brain_activity_stats", "cleanup_expired_memories",
    "get_memory_category_tree", "get_memories_by_category", "get_memories_by_category_prefix", "update_brain_memory",
    "delete_brain_memory", "get_brain_todos", "update_brain_todo", "add_brain_todo", "get_knowledge_graph",
    "get_vector_memory_count"],
  // "summarize_chat_to_memory" takes only an optional argument, so a probe
  // would run it; it lands with these.
  brainCapture: ["add_brain_memory", "search_memories_semantic", "search_memories_hybrid"],
  scheduled: ["get_scheduled_tasks", "add_scheduled_task", "update_scheduled_task", "update_scheduled_task_enabled",
    "delete_scheduled_task", "run_scheduled_task_now", "get_scheduler_config", "save_scheduler_config"],
  cronJobs: ["get_cron_jobs", "add_cron_job", "update_cron_job_enabled", "delete_cron_job"],
  // The WeChat page and the chat page's loop. Never the commands that act
  // without an argument: "start_wechat_login", "stop_wechat",
  // "poll_wechat_messages", "reset_wechat_cache".
  wechat: ["get_wechat_status", "check_wechat_login", "get_wechat_account_status", "send_to_wechat_account",
    "get_channels", "add_channel", "update_channel_status", "delete_channel", "add_log", "chat_with_ai",
    "read_media_file"],
  // Never the commands that act without an argument: "stop_dingtalk_channel",
  // "stop_feishu_channel", "stop_custom_channel", "setup_dingtalk_app",
  // "setup_feishu_app".
  channels: ["get_channels", "update_channel_status", "get_internal_platforms", "get_wechat_status",
    "get_feishu_config", "save_feishu_config", "get_feishu_status", "start_feishu_channel", "test_feishu_connection",
    "get_dingtalk_config", "save_dingtalk_config", "get_dingtalk_status", "start_dingtalk_channel",
    "test_dingtalk_connection", "get_custom_channel_config", "get_custom_channel_status", "start_custom_channel",
    "get_logs"],
  // The chat page's tabs of the two platform channels.
  feishuTab: ["get_feishu_status", "get_chat_messages"],
  dingtalkTab: ["get_dingtalk_status", "get_chat_messages"],
};

// Arguments that make a probe harmless; commands not listed are called with {}.
const PROBE_ARGS: Record<string, Record<string, unknown>> = {
  get_logs: { limit: 0 },
  get_chat_messages: { limit: 0 },
  get_brain_config: { key: "auto_run_enabled" },
};

export type Availability = Record<FeatureId, boolean>;

export async function probeFeatures(): Promise<Availability> {
  const names = [...new Set(Object.values(FEATURES).flat())];
  const present = new Map<string, boolean>();
  await Promise.all(
    names.map((name) =>
      invoke(name, PROBE_ARGS[name] ?? {}).then(
        () => present.set(name, true),
        (e) => present.set(name, !isMissingCommand(e, name)),
      ),
    ),
  );
  const out = {} as Availability;
  for (const [id, cmds] of Object.entries(FEATURES) as [FeatureId, string[]][]) {
    out[id] = cmds.every((c) => present.get(c));
  }
  return out;
}
