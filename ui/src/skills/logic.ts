// The Skills page's rules, kept apart from its components: the dependency
// test, the tab counts, the market filter and how a configuration is saved.
import type { McpServer, Skill } from "./api";
import { McpDependency, skillCategories, SkillTemplate, skillTemplates } from "./templates";

export const argsText = (args: string | string[] | null | undefined) =>
  Array.isArray(args) ? args.join(" ") : args ?? "";

export function dependencyInstalled(dep: McpDependency, servers: McpServer[]): boolean {
  const want = argsText(dep.args).trim().replace(/^-y(\s+|$)/, "");
  return servers.some((s) => {
    if (s.name.toLowerCase() === dep.name.toLowerCase()) return true;
    const have = (s.args ?? "").trim();
    return want !== "" && have !== "" && have.includes(want);
  });
}

// With no server list (its load failed) every dependency is missing.
export function missingDependencies(deps: McpDependency[], servers: McpServer[] | null): McpDependency[] {
  return servers ? deps.filter((d) => !dependencyInstalled(d, servers)) : deps;
}

const INTERNAL = new Set(skillTemplates.filter((t) => t.isInternal).map((t) => t.name));

export const visibleSkills = (skills: Skill[]) => skills.filter((s) => !INTERNAL.has(s.name));

export function marketTemplates(skills: Skill[]): SkillTemplate[] {
  const installed = new Set(skills.map((s) => s.name));
  return skillTemplates.filter((t) => !t.isInternal && !installed.has(t.name));
}

export const ALL = "全部";

export function filterMarket(left: SkillTemplate[], category: string, search: string): SkillTemplate[] {
  const q = search.trim().toLowerCase();
  return left.filter((t) => (category === ALL || t.category === category) &&
    (!q || t.name.toLowerCase().includes(q) || t.description.toLowerCase().includes(q)));
}

// Groups in category order, then anything uncategorised.
export function groupByCategory<T extends { category: string }>(items: T[]): [string, T[]][] {
  const order = [...skillCategories.map((c) => c.name), "未分类"];
  const groups = new Map<string, T[]>();
  for (const it of items) {
    const key = order.includes(it.category) ? it.category : "未分类";
    groups.set(key, [...(groups.get(key) ?? []), it]);
  }
  return order.filter((n) => groups.has(n)).map((n) => [n, groups.get(n)!]);
}

export const categoryEmoji = (name: string) => skillCategories.find((c) => c.name === name)?.emoji ?? "📂";

// Installed skills grouped in the order each group's first skill appears.
export function groupInstalled(skills: Skill[]): [string, Skill[]][] {
  const groups = new Map<string, Skill[]>();
  for (const s of skills) {
    const key = s.category || "未分类";
    groups.set(key, [...(groups.get(key) ?? []), s]);
  }
  return [...groups];
}

export function parseConfig(config: string | null): Record<string, unknown> | null {
  if (!config) return {};
  try {
    const v = JSON.parse(config);
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export function skillDependencies(skill: Skill, template?: SkillTemplate): McpDependency[] {
  const deps = parseConfig(skill.config)?.mcpDependencies;
  if (Array.isArray(deps) && deps.length > 0) return deps as McpDependency[];
  return template?.mcpDependencies ?? [];
}

// The page's own mail template installs as "邮箱管理"; the older English name
// gets the same help and fixed variable names.
export const isMailSkill = (name: string) => name === "email-manager" || name === "邮箱管理";

export interface EnvRow {
  name: string;
  value: string;
}

export function buildConfig(previous: Record<string, unknown>, rows: EnvRow[], instructions: string,
  linkedAccountId: number | null): Record<string, unknown> {
  const out: Record<string, unknown> = { ...previous };
  const env: Record<string, string> = {};
  for (const r of rows) if (r.name.trim()) env[r.name.trim()] = r.value;
  if (Object.keys(env).length) out.env = env;
  else delete out.env;
  if (instructions) out.instructions = instructions;
  else delete out.instructions;
  if (linkedAccountId !== null) out.linkedAccountId = linkedAccountId;
  else delete out.linkedAccountId;
  return out;
}

export const isSecretName = (name: string) => ["PASSWORD", "KEY", "SECRET"].some((w) => name.includes(w));

export const STATUS_LABELS: Record<string, string> = {
  authorized: "✓ 已授权", pending: "○ 待授权", expired: "⚠ 已过期", authorizing: "⏳ 授权中", error: "✕ 异常",
};
export const statusLabel = (s: string) => STATUS_LABELS[s] ?? s;

// The hosted-account platform key of a template.
export const platformKey = (name: string) => "skill_" + name.replace(/\s+/g, "_");

export function templateConfig(t: { instructions?: string; mcpDependencies?: McpDependency[] }): string | null {
  const cfg: Record<string, unknown> = {};
  if (t.instructions) cfg.instructions = t.instructions;
  if (t.mcpDependencies && t.mcpDependencies.length) cfg.mcpDependencies = t.mcpDependencies;
  return Object.keys(cfg).length ? JSON.stringify(cfg) : null;
}
