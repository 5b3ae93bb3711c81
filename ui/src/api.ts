// One typed wrapper per back-end command the pages use. Argument keys are
// lower camel case; records keep the back end's snake_case keys.
import { invoke } from "./bridge";

export type ApiFormat = "openai" | "claude";
export type MemoryMode = "none" | "temporary" | "persistent";

export interface AiConfig {
  enabled: boolean;
  api_format: ApiFormat;
  api_base_url: string;
  api_key: string;
  model: string;
  temperature: number;
  max_tokens: number;
  system_prompt: string;
  memory_mode: MemoryMode;
}

export const DEFAULT_AI_CONFIG: AiConfig = {
  enabled: false,
  api_format: "openai",
  api_base_url: "https://api.openai.com/v1",
  api_key: "",
  model: "gpt-3.5-turbo",
  temperature: 0.7,
  max_tokens: 2000,
  system_prompt: "你是一个友好的AI助手。",
  memory_mode: "temporary",
};

export interface AiModel {
  id: number;
  name: string;
  api_format: string;
  api_base_url: string;
  api_key: string;
  model: string;
  temperature: number;
  max_tokens: number;
  is_default: boolean;
  created_at: string;
  updated_at: string;
}

export interface AiModelInput {
  name: string;
  api_format: string;
  api_base_url: string;
  api_key: string;
  model: string;
  temperature: number;
  max_tokens: number;
}

export interface AiModelRouting {
  scenario: string;
  model_id: number | null;
  model_name: string | null;
}

export interface TaskTypeDefinition {
  key: string;
  label: string;
  description: string;
}

export interface ModelAssignment {
  scenario: string;
  model_id: number;
  model_name: string;
  reason: string;
}

export interface AutoRouteResult {
  task_types: TaskTypeDefinition[];
  assignments: ModelAssignment[];
}

export type RoutingMode = "auto" | "manual";

export interface EmbeddingConfig {
  use_main_config: boolean;
  api_base_url: string | null;
  api_key: string | null;
  model: string | null;
}

export interface LogEntry {
  id: number;
  level: string;
  source: string;
  message: string;
  created_at: string;
}

export interface StoredChatMessage {
  id: number;
  session_id: string;
  role: string;
  content: string;
  created_at: string;
}

// A message as the model calls take it.
export interface ChatMessage {
  role: string;
  content: string;
  images?: string[];
}

export interface TaskStepEvent {
  task_id: string;
  step_type: string;
  name: string;
  status: string;
  input: string | null;
  output: string | null;
  duration_ms: number | null;
}

export interface TaskCompleteEvent {
  task_id: string;
  result: string;
  model: string | null;
  total_tokens: number | null;
  iterations: number;
  tool_calls: string[];
  skills_used: string[];
  duration_ms: number;
}

export interface TaskErrorEvent {
  task_id: string;
  error: string;
}

export interface AppDataStats {
  brain_memories: number;
  chat_messages: number;
  logs: number;
  mcp_servers: number;
  scheduled_tasks: number;
  skills: number;
}

export interface ResetResult {
  success: boolean;
  message: string;
  details: string[];
}

export interface ResetChoice {
  clearDatabase: boolean;
  clearRuntimes: boolean;
  clearConfig: boolean;
}

export const api = {
  checkConfig: () => invoke<boolean>("check_config"),
  testApiConnection: (apiKey: string, baseUrl: string, model: string | null) =>
    invoke<boolean>("test_api_connection", { apiKey, baseUrl, model }),

  getAiConfig: () => invoke<AiConfig>("get_ai_config"),
  saveAiConfig: (config: AiConfig) => invoke<null>("save_ai_config", { config }),
  testAiConnection: () => invoke<string>("test_ai_connection"),

  getAiModels: () => invoke<AiModel[]>("get_ai_models"),
  addAiModel: (input: AiModelInput) => invoke<number>("add_ai_model", { input }),
  updateAiModel: (id: number, input: AiModelInput) => invoke<null>("update_ai_model", { id, input }),
  deleteAiModel: (id: number) => invoke<null>("delete_ai_model", { id }),
  setDefaultAiModel: (id: number) => invoke<null>("set_default_ai_model", { id }),
  testAiModelConnection: (modelId: number) => invoke<string>("test_ai_model_connection", { modelId }),

  getRoutingMode: () => invoke<string>("get_routing_mode"),
  setRoutingMode: (mode: RoutingMode) => invoke<null>("set_routing_mode", { mode }),
  getModelRouting: () => invoke<AiModelRouting[]>("get_model_routing"),
  setModelRouting: (scenario: string, modelId: number | null) =>
    invoke<null>("set_model_routing", { scenario, modelId }),
  getAutoRouteResult: () => invoke<AutoRouteResult | null>("get_auto_route_result"),
  triggerAutoRouting: () => invoke<AutoRouteResult>("trigger_auto_routing"),

  getEmbeddingConfig: () => invoke<EmbeddingConfig>("get_embedding_config"),
  saveEmbeddingConfig: (config: EmbeddingConfig) => invoke<null>("save_embedding_config", { config }),

  getLogs: (limit: number, offset: number, level: string | null) =>
    invoke<LogEntry[]>("get_logs", { limit, offset, level }),
  clearLogs: () => invoke<null>("clear_logs"),

  getChatMessages: () => invoke<StoredChatMessage[]>("get_chat_messages"),
  sendChatMessage: (role: string, content: string) =>
    invoke<StoredChatMessage>("send_chat_message", { role, content }),
  clearChatMessages: () => invoke<null>("clear_chat_messages"),
  startChatTaskStreaming: (taskId: string, messages: ChatMessage[]) =>
    invoke<null>("start_chat_task_streaming", { taskId, messages }),
  cancelChatTask: (taskId: string) => invoke<boolean>("cancel_chat_task", { taskId }),

  getAppDataStats: () => invoke<AppDataStats>("get_app_data_stats"),
  resetApp: (choice: ResetChoice) => invoke<ResetResult>("reset_app", { ...choice }),
};
