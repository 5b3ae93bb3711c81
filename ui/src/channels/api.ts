// Typed wrappers over the channel commands: the channel rows, the platform
// credentials and statuses, the custom channel and the one-click setups.
// Records keep the back end's snake_case keys; argument keys are lower camel case.
import { invoke } from "../bridge";
import { accountsApi } from "../settings/api";

export interface Channel {
  id: number;
  name: string;
  channel_type: string;
  status: string;
  config: string | null;
  description: string | null;
  created_at: string;
  updated_at: string;
}

export interface ChannelInput {
  name: string;
  channel_type: string;
  config: string | null;
  description: string | null;
}

export const channelRowsApi = {
  getChannels: () => invoke<Channel[]>("get_channels"),
  addChannel: (input: ChannelInput) => invoke<number>("add_channel", { input }),
  updateChannelStatus: (id: number, status: string) => invoke<null>("update_channel_status", { id, status }),
  deleteChannel: (id: number) => invoke<null>("delete_channel", { id }),
  addLog: (level: string, source: string, message: string) => invoke<null>("add_log", { level, source, message }),
};


// The status of a DingTalk or Feishu connection.
export interface PlatformStatus {
  connected: boolean;
  ws_connected: boolean;
  last_message_at: string | null;
  messages_received: number;
  messages_replied: number;
  error: string | null;
  bot_name: string | null;
}

export const isLive = (s: PlatformStatus | null | undefined) => !!s && s.connected === true && s.ws_connected === true;

// Stored credentials; the secrets come back masked.
export interface FeishuConfig {
  app_id?: string;
  app_secret?: string;
  bot_name?: string;
}

export interface DingtalkConfig {
  client_id?: string;
  client_secret?: string;
  bot_name?: string;
}

export type ChannelMode = "websocket" | "http_polling" | "http_webhook";

export interface CustomChannelConfig {
  name: string;
  mode: ChannelMode;
  ws_url: string | null;
  poll_url: string | null;
  reply_url: string | null;
  poll_interval_secs: number | null;
  webhook_port: number | null;
  auth_header: string | null;
  message_field: string | null;
  user_id_field: string | null;
  reply_field: string | null;
}

export interface CustomChannelStatus {
  connected: boolean;
  mode: string | null;
  name: string | null;
  messages_received: number;
  messages_replied: number;
  last_message_at: string | null;
  error: string | null;
  extra_info: string | null;
  webhook_address: string | null;  // where the running webhook listens
}

export interface LogRow {
  id: number;
  level: string;
  source: string;
  message: string;
  created_at: string;
}

export const channelsApi = {
  getInternalPlatforms: accountsApi.getInternalPlatforms,
  getFeishuConfig: () => invoke<FeishuConfig>("get_feishu_config"),
  saveFeishuConfig: (appId: string, appSecret: string) => invoke<string>("save_feishu_config", { appId, appSecret }),
  getFeishuStatus: () => invoke<PlatformStatus>("get_feishu_status"),
  startFeishuChannel: (appId: string, appSecret: string) => invoke<string>("start_feishu_channel", { appId, appSecret }),
  stopFeishuChannel: () => invoke<string>("stop_feishu_channel"),
  testFeishuConnection: (appId: string, appSecret: string) =>
    invoke<string>("test_feishu_connection", { appId, appSecret }),
  setupFeishuApp: () => invoke<{ app_id?: string | null; app_secret?: string | null }>("setup_feishu_app"),
  getDingtalkConfig: () => invoke<DingtalkConfig>("get_dingtalk_config"),
  saveDingtalkConfig: (clientId: string, clientSecret: string) =>
    invoke<string>("save_dingtalk_config", { clientId, clientSecret }),
  getDingtalkStatus: () => invoke<PlatformStatus>("get_dingtalk_status"),
  startDingtalkChannel: (clientId: string, clientSecret: string) =>
    invoke<string>("start_dingtalk_channel", { clientId, clientSecret }),
  stopDingtalkChannel: () => invoke<string>("stop_dingtalk_channel"),
  testDingtalkConnection: (clientId: string, clientSecret: string) =>
    invoke<string>("test_dingtalk_connection", { clientId, clientSecret }),
  setupDingtalkApp: () => invoke<{ client_id?: string | null; client_secret?: string | null }>("setup_dingtalk_app"),
  getCustomChannelConfig: () => invoke<Partial<CustomChannelConfig> | null>("get_custom_channel_config"),
  getCustomChannelStatus: () => invoke<CustomChannelStatus>("get_custom_channel_status"),
  startCustomChannel: (config: CustomChannelConfig) => invoke<string>("start_custom_channel", { config }),
  stopCustomChannel: () => invoke<string>("stop_custom_channel"),
  // The newest rows come first.
  getLogs: (limit: number) => invoke<LogRow[]>("get_logs", { limit }),
};
