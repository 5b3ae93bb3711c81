// Typed wrappers for the commands and events of the MCP page. Records keep
// the back end's snake_case keys; argument keys are lower camel case.
import { invoke, listen } from "../bridge";

export interface McpServer {
  id: number;
  name: string;
  description: string | null;
  server_type: string;
  command: string;
  args: string | null;
  env: string | null;
  working_dir: string | null;
  enabled: boolean;
  status: string;
  config: string | null;
  is_builtin: boolean;
  created_at: string;
  updated_at: string;
}

export interface McpServerInput {
  name: string;
  description: string | null;
  server_type: string | null;
  command: string;
  args: string | null;
  env: string | null;
  working_dir: string | null;
  config: string | null;
}

export interface RuntimeStatus {
  nodejs: string | null;
  python: string | null;
  npx: string | null;
  uvx: string | null;
}

// One entry of the tool, resource or prompt lists; only the server counts here.
export interface McpCapability {
  server: string;
  name?: string;
}

export interface ProgressEvent {
  runtime: string;
  status: string;
  message: string;
}

export const DOWNLOAD_PROGRESS = "download-progress";
export const INSTALL_PROGRESS = "install-progress";

export const mcpApi = {
  getMcpServers: () => invoke<McpServer[]>("get_mcp_servers"),
  checkRuntimeEnvironment: () => invoke<RuntimeStatus>("check_runtime_environment"),
  getMcpTools: () => invoke<McpCapability[]>("get_mcp_tools"),
  getMcpResources: () => invoke<McpCapability[]>("get_mcp_resources"),
  getMcpPrompts: () => invoke<McpCapability[]>("get_mcp_prompts"),
  downloadRuntime: (runtime: string) => invoke<string>("download_runtime", { runtime }),
  installMcpServer: (input: McpServerInput) => invoke<number>("install_mcp_server", { input }),
  updateMcpServerEnabled: (id: number, enabled: boolean) => invoke<null>("update_mcp_server_enabled", { id, enabled }),
  startMcpServers: () => invoke<number>("start_mcp_servers"),
  updateMcpServer: (id: number, input: McpServerInput) => invoke<null>("update_mcp_server", { id, input }),
  uninstallMcpPackage: (command: string, args: string) => invoke<string>("uninstall_mcp_package", { command, args }),
  deleteMcpServer: (id: number) => invoke<null>("delete_mcp_server", { id }),
  onProgress: (event: typeof DOWNLOAD_PROGRESS | typeof INSTALL_PROGRESS, handler: (p: ProgressEvent) => void) =>
    listen<ProgressEvent>(event, (e) => handler(e.payload)),
};
