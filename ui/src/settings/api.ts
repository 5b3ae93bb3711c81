// Typed wrappers over the configuration commands: the first-run check, the
// AI settings, the model registry and routing, the embedding settings, the
// hosted accounts and the data reset. Argument keys are lower camel case;
// records keep the back end's snake_case keys.
import { invoke } from "../bridge";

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

// A hosted account as the commands list it: `credentials` is null or a
// placeholder, never the stored document.
export interface HostedAccount {
  id: number;
  name: string;
  website_url: string;
  credentials: string | null;
  status: string;
  account_type: string;
  platform: string | null;
  last_check_at: string | null;
  last_check_result: string | null;
  created_at: string;
  updated_at: string;
}

export interface HostedAccountInput {
  name: string;
  website_url: string;
  account_type: string | null;
  platform: string | null;
}

export interface InternalPlatform {
  id: string;
  name: string;
  icon: string;
  url: string;
  description: string;
  category: string;
  available: boolean;
  status: string;
  account_id: number | null;
}

export interface AuthorizeAccountResult {
  success: boolean;
  message: string;
  account_id: number;
}

export interface CaptureCredentialsResult {
  success: boolean;
  message: string;
  credentials_preview: string;
}

export interface AccountAvailabilityResult {
  success: boolean;
  available: boolean;
  message: string;
}

export const accountsApi = {
  getHostedAccounts: () => invoke<HostedAccount[]>("get_hosted_accounts"),
  addHostedAccount: (input: HostedAccountInput) => invoke<number>("add_hosted_account", { input }),
  deleteHostedAccount: (id: number) => invoke<null>("delete_hosted_account", { id }),
  getInternalPlatforms: () => invoke<InternalPlatform[]>("get_internal_platforms"),
  // Answers the id of the platform's account, creating it when there is none.
  addInternalPlatformAccount: (platform: string, name?: string, url?: string) =>
    invoke<number>("add_internal_platform_account", { platform, name, url }),
  authorizeHostedAccount: (id: number) => invoke<AuthorizeAccountResult>("authorize_hosted_account", { id }),
  captureBrowserCredentials: (id: number) =>
    invoke<CaptureCredentialsResult>("capture_browser_credentials", { id }),
  checkAccountAvailability: (id: number) =>
    invoke<AccountAvailabilityResult>("check_account_availability", { id }),
};

export const settingsApi = {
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

  getAppDataStats: () => invoke<AppDataStats>("get_app_data_stats"),
  resetApp: (choice: ResetChoice) => invoke<ResetResult>("reset_app", { ...choice }),
};
