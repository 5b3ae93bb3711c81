// The MCP page's rules that do not need the screen: which presets count as
// installed, the market's filter and groups, environment rows, the delete
// dialog's package, the download buttons and the progress log.
import { McpCapability, McpServer, RuntimeStatus } from "./api";
import { CATEGORIES, McpPreset } from "./presets";

export const LOG_LIMIT = 10;

// The log keeps only its last LOG_LIMIT texts.
export function appendLog(log: string[], text: string): string[] {
  const next = [...log, text];
  return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}

export function isPresetInstalled(preset: McpPreset, servers: McpServer[]): boolean {
  const name = preset.name.toLowerCase();
  const args = preset.args.trim();
  return servers.some((s) => s.name.toLowerCase() === name || (s.args ?? "").trim() === args);
}

export function marketPresets(presets: McpPreset[], servers: McpServer[]): McpPreset[] {
  return presets.filter((p) => !isPresetInstalled(p, servers));
}

export function presetMatches(preset: McpPreset, category: string | null, search: string): boolean {
  if (category && preset.category !== category) return false;
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return (
    preset.name.toLowerCase().includes(q) ||
    preset.description.toLowerCase().includes(q) ||
    preset.features.some((f) => f.toLowerCase().includes(q))
  );
}

export interface PresetGroup {
  category: string;
  presets: McpPreset[];
}

// Groups in the order of their first preset in the list.
export function groupPresets(presets: McpPreset[], category: string | null, search: string): PresetGroup[] {
  const groups: PresetGroup[] = [];
  for (const p of presets) {
    if (!presetMatches(p, category, search)) continue;
    let g = groups.find((x) => x.category === p.category);
    if (!g) {
      g = { category: p.category, presets: [] };
      groups.push(g);
    }
    g.presets.push(p);
  }
  return groups;
}

export { CATEGORIES };

export interface CapabilityCounts {
  tools: number;
  resources: number;
  prompts: number;
}

export function capabilityCounts(
  name: string, tools: McpCapability[], resources: McpCapability[], prompts: McpCapability[],
): CapabilityCounts {
  const count = (list: McpCapability[]) => list.filter((x) => x.server === name).length;
  return { tools: count(tools), resources: count(resources), prompts: count(prompts) };
}

export interface EnvRow {
  key: string;
  value: string;
  // Declared by the preset of the same name: its key is fixed.
  description?: string;
}

// The rows of the configuration dialog: the stored object's pairs, each
// declared variable missing from it appended empty; never no row.
export function envRowsFor(env: string | null, preset: McpPreset | undefined): EnvRow[] {
  const declared = new Map((preset?.envVars ?? []).map((v) => [v.name, v.description]));
  const rows: EnvRow[] = [];
  let stored: unknown = null;
  try {
    stored = env ? JSON.parse(env) : null;
  } catch {
    stored = null;
  }
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    for (const [key, value] of Object.entries(stored as Record<string, unknown>)) {
      rows.push({ key, value: typeof value === "string" ? value : JSON.stringify(value), description: declared.get(key) });
    }
    for (const [key, description] of declared) {
      if (!rows.some((r) => r.key === key)) rows.push({ key, value: "", description });
    }
  }
  return rows.length > 0 ? rows : [{ key: "", value: "" }];
}

// Rows with a key become an object (trimmed key -> value as entered);
// nothing left gives null.
export function envFromRows(rows: EnvRow[]): string | null {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const key = r.key.trim();
    if (key) out[key] = r.value;
  }
  return Object.keys(out).length > 0 ? JSON.stringify(out) : null;
}

// The install dialog's values: variables with a value (trimmed), or null.
export function envFromValues(values: Record<string, string>): string | null {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(values)) {
    if (value.trim()) out[name] = value.trim();
  }
  return Object.keys(out).length > 0 ? JSON.stringify(out) : null;
}

// Only A-Z change, as in the back end.
function asciiLower(s: string): string {
  return s.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function isRunner(lower: string, name: string): boolean {
  return lower === name || lower.endsWith("/" + name);
}

// The package that "uninstall_mcp_package" removes for this command line,
// by the back end's rule, so that the dialog names the package it removes.
export function extractPackageName(command: string, args: string): string | null {
  const lower = asciiLower(command);
  let first = 0;
  if (isRunner(lower, "uv")) {
    if (!asciiLower(args).startsWith("tool run")) return null;
    first = 2;
  } else if (!isRunner(lower, "npx") && !isRunner(lower, "uvx")) {
    return null;
  }
  const words = args.split(/[ \t\n\r\v\f]+/).filter((w) => w.length > 0);
  for (let i = first; i < words.length; i++) {
    if (!words[i].startsWith("-")) return words[i];
  }
  return null;
}

// The uninstall box starts ticked for servers run through npx, uvx or uv.
export function uninstallByDefault(command: string): boolean {
  const lower = asciiLower(command);
  return ["npx", "uvx", "uv"].some((n) => isRunner(lower, n));
}

export interface DownloadButton {
  label: string;
  key: string;
}

export type RuntimeField = keyof RuntimeStatus;

export const RUNTIME_ROWS: { title: string; field: RuntimeField }[] = [
  { title: "Node.js", field: "nodejs" },
  { title: "npx", field: "npx" },
  { title: "Python", field: "python" },
  { title: "uvx", field: "uvx" },
];

// The download button of a runtime row, or null when it offers none.
export function downloadButton(field: RuntimeField, status: RuntimeStatus): DownloadButton | null {
  switch (field) {
    case "nodejs":
      return status.nodejs ? null : { label: "📥 下载", key: "nodejs" };
    case "npx":
      return status.npx || status.nodejs ? null : { label: "📥 下载 Node.js", key: "nodejs" };
    case "python":
      return status.python ? null : { label: "📥 下载", key: "python" };
    case "uvx":
      return status.uvx ? null : { label: "📥 下载", key: "uv" };
  }
}
