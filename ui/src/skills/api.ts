// The records and commands the Skills page uses.
import { invoke } from "../bridge";
import { accountsApi } from "../settings/api";
import { argsText } from "./logic";
import { McpDependency } from "./templates";

export interface Skill {
  id: number;
  name: string;
  description: string | null;
  category: string | null;
  enabled: boolean;
  config: string | null;
  created_at: string;
  updated_at: string;
}

export interface SkillInput {
  name: string;
  description: string | null;
  category: string | null;
  config: string | null;
}

export interface McpServer {
  id: number;
  name: string;
  description: string | null;
  command: string;
  args: string | null;
}

export type { HostedAccount } from "../settings/api";

export const skillsApi = {
  getSkills: () => invoke<Skill[]>("get_skills"),
  addSkill: (input: SkillInput) => invoke<number>("add_skill", { input }),
  updateSkillEnabled: (id: number, enabled: boolean) => invoke<null>("update_skill_enabled", { id, enabled }),
  updateSkillInfo: (id: number, description: string | null, category: string | null) =>
    invoke<null>("update_skill_info", { id, description, category }),
  updateSkillConfig: (id: number, config: string) => invoke<null>("update_skill_config", { id, config }),
  deleteSkill: (id: number) => invoke<null>("delete_skill", { id }),
  getMcpServers: () => invoke<McpServer[]>("get_mcp_servers"),
  addMcpServer: (dep: McpDependency, isBuiltin: boolean) => invoke<number>("add_mcp_server", {
    input: {
      name: dep.name, description: dep.description || null, server_type: "stdio", command: dep.command,
      args: argsText(dep.args) || null, env: null, working_dir: null, config: null, is_builtin: isBuiltin,
    },
  }),
  runMcpPostInstall: (command: string) => invoke<unknown>("run_mcp_post_install", { command }),
  startMcpServers: () => invoke<unknown>("start_mcp_servers"),
  getHostedAccounts: accountsApi.getHostedAccounts,
  addInternalPlatformAccount: accountsApi.addInternalPlatformAccount,
  fetchTextFromUrl: (url: string) => invoke<string>("fetch_text_from_url", { url }),
};
