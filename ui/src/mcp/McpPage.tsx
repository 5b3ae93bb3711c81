// The MCP page: the runtimes the servers need, the configured servers, the
// market of ready-made servers and a custom server. Everything shown that
// comes from outside (names, descriptions, commands, event messages) is
// rendered as text.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../bridge";
import { Dialog, Field, Notice, ShowNotice, useNotice } from "../ui";
import { DOWNLOAD_PROGRESS, INSTALL_PROGRESS, McpCapability, mcpApi, McpServer, McpServerInput, RuntimeStatus } from "./api";
import {
  appendLog, capabilityCounts, downloadButton, envFromRows, envFromValues, EnvRow, envRowsFor, extractPackageName,
  groupPresets, marketPresets, RUNTIME_ROWS, uninstallByDefault,
} from "./logic";
import { CATEGORIES, MCP_PRESETS, McpPreset } from "./presets";
import "./mcp.css";

const quoted = (name: string) => `"${name}"`;

function TextField({ label, value, onChange, placeholder, hint, required }: {
  label: string; value: string; onChange: (v: string) => void; placeholder?: string; hint?: string; required?: boolean;
}) {
  return (
    <Field label={required ? label + " *" : label} hint={hint}>
      <input aria-label={label} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
    </Field>
  );
}

function EnvRowsEditor({ rows, onChange }: { rows: EnvRow[]; onChange: (rows: EnvRow[]) => void }) {
  const set = (i: number, patch: Partial<EnvRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const lastEmpty = rows.length === 1 && !rows[0].key && !rows[0].value;
  return (
    <div className="mcp-env">
      {rows.map((r, i) => (
        <div key={i} className="mcp-env-row">
          <div className="mcp-env-fields">
            <input aria-label={`变量名 ${i + 1}`} placeholder="KEY" value={r.key} readOnly={r.description !== undefined}
              onChange={(e) => set(i, { key: e.target.value })} />
            <input aria-label={`变量值 ${i + 1}`} type="password" autoComplete="off"
              placeholder={r.description !== undefined ? "输入值" : "value"} value={r.value}
              onChange={(e) => set(i, { value: e.target.value })} />
            <button type="button" className="ghost" disabled={lastEmpty}
              onClick={() => onChange(rows.length > 1 ? rows.filter((_, j) => j !== i) : [{ key: "", value: "" }])}>×</button>
          </div>
          {r.description !== undefined && <div className="field-hint">{" 💡 " + r.description}</div>}
        </div>
      ))}
      <button type="button" className="ghost" onClick={() => onChange([...rows, { key: "", value: "" }])}>+ 添加</button>
    </div>
  );
}

function RuntimePanel({ status, downloading, log, onRefresh, onDownload }: {
  status: RuntimeStatus; downloading: string | null; log: string[];
  onRefresh: () => void; onDownload: (key: string) => void;
}) {
  return (
    <section className="card mcp-runtime" aria-label="运行环境">
      <div className="mcp-row-head">
        <h3>🔧 运行环境</h3>
        <button type="button" className="ghost" aria-label="刷新运行环境" onClick={onRefresh}>🔄</button>
      </div>
      <div className="mcp-runtime-rows">
        {RUNTIME_ROWS.map(({ title, field }) => {
          const version = status[field];
          const button = downloadButton(field, status);
          return (
            <div key={field} className="mcp-runtime-row" data-runtime={field}>
              <span className="mcp-runtime-name">{title}</span>
              {version ? <span>✅ {version}</span> : <span className="muted">⚠️ 未安装</span>}
              {button && (
                <button type="button" disabled={downloading !== null} onClick={() => onDownload(button.key)}>
                  {downloading === button.key ? "下载中..." : button.label}
                </button>
              )}
            </div>
          );
        })}
      </div>
      {downloading && (
        <div className="mcp-log" aria-label="安装日志">
          <div className="mcp-log-head">{"安装日志 - " + downloading}</div>
          {log.length === 0 ? <div className="muted">等待输出...</div> : log.map((line, i) => <div key={i}>{line}</div>)}
        </div>
      )}
    </section>
  );
}

function ServerCard({ server, counts, onToggle, onConfigure, onDelete }: {
  server: McpServer; counts: { tools: number; resources: number; prompts: number };
  onToggle: () => void; onConfigure: () => void; onDelete: () => void;
}) {
  const icon = MCP_PRESETS.find((p) => p.name === server.name)?.icon ?? "🔌";
  const line = server.server_type === "http" ? "🌐 " + server.command : server.command + " " + (server.args ?? "");
  return (
    <div className="card mcp-server" data-server={server.name}>
      <div className="mcp-server-icon">{icon}</div>
      <div className="mcp-server-main">
        <div className="mcp-row-head">
          <strong className="mcp-server-name">{server.name}</strong>
          <span className={server.enabled ? "badge accent" : "badge"}>{server.enabled ? "✓ 启用" : "○ 禁用"}</span>
          <span className="badge">{server.server_type.toUpperCase()}</span>
        </div>
        <div className="muted wrap">{server.description || "暂无描述"}</div>
        <div className="mcp-counts">
          {counts.tools > 0 && <span title="工具">{" 🛠️ " + counts.tools}</span>}
          {counts.resources > 0 && <span title="资源">{" 📄 " + counts.resources}</span>}
          {counts.prompts > 0 && <span title="提示">{" 💬 " + counts.prompts}</span>}
        </div>
        <code className="mcp-command wrap">{line}</code>
      </div>
      <div className="mcp-server-actions">
        <label className="mcp-switch">
          <input type="checkbox" role="switch" aria-label={"启用 " + server.name} checked={server.enabled} onChange={onToggle} />
          <span />
        </label>
        <button type="button" className="ghost" aria-label={"配置 " + server.name} onClick={onConfigure}>⚙️</button>
        {server.is_builtin ? <span title="内置服务">🔒</span> : (
          <button type="button" className="ghost" aria-label={"删除 " + server.name} onClick={onDelete}>🗑️</button>
        )}
      </div>
    </div>
  );
}

function inputOf(s: McpServer): McpServerInput {
  return {
    name: s.name, description: s.description, server_type: s.server_type, command: s.command, args: s.args,
    env: s.env, working_dir: s.working_dir, config: s.config,
  };
}

const orNull = (s: string) => (s.trim() ? s : null);

function ConfigDialog({ server, onClose, onSaved, toast }: {
  server: McpServer; onClose: () => void; onSaved: (s: McpServer) => void; toast: ShowNotice;
}) {
  const preset = MCP_PRESETS.find((p) => p.name === server.name);
  const [form, setForm] = useState({
    name: server.name, description: server.description ?? "", server_type: server.server_type,
    command: server.command, args: server.args ?? "", working_dir: server.working_dir ?? "",
  });
  const [rows, setRows] = useState(() => envRowsFor(server.env, preset));
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<typeof form>) => setForm({ ...form, ...patch });
  const save = async () => {
    const input: McpServerInput = {
      ...inputOf(server), name: form.name, description: orNull(form.description), server_type: form.server_type,
      command: form.command, args: orNull(form.args), working_dir: orNull(form.working_dir), env: envFromRows(rows),
    };
    setSaving(true);
    try {
      await mcpApi.updateMcpServer(server.id, input);
      onSaved({ ...server, ...input, server_type: form.server_type });
      toast("success", "配置已保存", 2000);
      onClose();
    } catch (e) {
      toast("error", "保存失败: " + errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog label="服务配置" title={server.name} subtitle="服务配置" onClose={onClose} actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" disabled={saving} onClick={() => void save()}>{saving ? "保存中..." : "保存"}</button>
    </>}>
      <div className="form">
        <TextField label="名称" value={form.name} onChange={(name) => set({ name })} />
        <TextField label="描述" value={form.description} onChange={(description) => set({ description })} />
        <Field label="类型">
          <select aria-label="类型" value={form.server_type} onChange={(e) => set({ server_type: e.target.value })}>
            <option value="stdio">stdio (标准输入输出)</option>
            <option value="http">http (HTTP 服务)</option>
          </select>
        </Field>
        <div className="field"><span className="field-label">状态</span>
          <span>{server.enabled ? "✓ 已启用" : "○ 已禁用"}</span></div>
        {form.server_type === "http" ? (
          <TextField label="服务地址" value={form.command} onChange={(command) => set({ command })} />
        ) : (<>
          <TextField label="命令" value={form.command} onChange={(command) => set({ command })} />
          <TextField label="参数" value={form.args} onChange={(args) => set({ args })} />
          <TextField label="工作目录" placeholder="留空使用默认目录" value={form.working_dir}
            onChange={(working_dir) => set({ working_dir })} />
        </>)}
        <div className="field"><span className="field-label">环境变量</span>
          <EnvRowsEditor rows={rows} onChange={setRows} /></div>
      </div>
    </Dialog>
  );
}

function DeleteDialog({ server, onClose, onDeleted, toast }: {
  server: McpServer; onClose: () => void; onDeleted: (id: number) => void; toast: ShowNotice;
}) {
  const [uninstall, setUninstall] = useState(uninstallByDefault(server.command));
  const [busy, setBusy] = useState(false);
  const args = server.args ?? "";
  const pkg = args ? extractPackageName(server.command, args) : null;
  const confirm = async () => {
    let note: string | null = null;
    if (uninstall) {
      setBusy(true);
      try {
        note = await mcpApi.uninstallMcpPackage(server.command, args);
      } catch (e) {
        note = "卸载失败: " + errorText(e);
      }
      setBusy(false);
    }
    onClose();
    try {
      await mcpApi.deleteMcpServer(server.id);
      onDeleted(server.id);
      toast("success", "MCP 服务 " + quoted(server.name) + " 已删除" + (uninstall && note ? " (" + note + ")" : ""), 3000);
    } catch (e) {
      toast("error", "删除失败: " + errorText(e));
    }
  };
  return (
    <Dialog label="确认删除" title="确认删除" onClose={busy ? () => {} : onClose} actions={<>
      <button type="button" className="ghost" disabled={busy} onClick={onClose}>取消</button>
      <button type="button" className="danger" disabled={busy} onClick={() => void confirm()}>{busy ? "卸载中..." : "删除"}</button>
    </>}>
      <p>{"确定要删除 MCP 服务 " + server.name + " 吗？"}</p>
      <p className="mcp-warning">此操作不可恢复</p>
      <label className="check">
        <input type="checkbox" aria-label="同时卸载本地包" checked={uninstall} disabled={busy}
          onChange={(e) => setUninstall(e.target.checked)} />
        <span>{" 同时卸载本地包 "}{pkg && <span className="muted">{" (" + server.command + " " + pkg + ") "}</span>}</span>
      </label>
      {busy && <div className="muted">正在卸载本地包...</div>}
    </Dialog>
  );
}

function PresetDetail({ preset, installing, onClose, onInstall }: {
  preset: McpPreset; installing: string | null; onClose: () => void; onInstall: () => void;
}) {
  return (
    <Dialog label="MCP 服务详情" title={preset.icon + " " + preset.name} subtitle="MCP 服务详情" onClose={onClose} actions={<>
      <button type="button" className="ghost" onClick={onClose}>关闭</button>
      <button type="button" disabled={installing !== null} onClick={onInstall}>
        {preset.envVars?.length ? " ⚙️ 配置并安装 " : " 📥 立即安装 "}
      </button>
    </>}>
      <p>{preset.description}</p>
      <h4>🛠️ 功能特性</h4>
      <ul className="mcp-plain">{preset.features.map((f) => <li key={f}>{" ✓ " + f}</li>)}</ul>
      <h4>📝 运行要求</h4>
      <ul className="mcp-plain">{preset.requirements.map((r) => <li key={r}>{r}</li>)}</ul>
      {preset.envVars && preset.envVars.length > 0 && (<>
        <h4>🔐 需要配置的环境变量</h4>
        <ul className="mcp-plain">{preset.envVars.map((v) => (
          <li key={v.name}><code>{v.name}</code> <span className="muted">{v.description}</span></li>
        ))}</ul>
      </>)}
      <h4>⚙️ 安装命令</h4>
      <code className="mcp-command">{preset.command + " " + preset.args}</code>
      {preset.docsUrl && (
        // A link that asks for a new window: the shell opens it in the
        // system's browser, and the page itself never leaves the application.
        <p><a href={preset.docsUrl} target="_blank" rel="noopener noreferrer">{" 📖 查看官方文档 → "}</a></p>
      )}
    </Dialog>
  );
}

function PresetEnvDialog({ preset, onClose, onConfirm }: {
  preset: McpPreset; onClose: () => void; onConfirm: (env: string | null) => void;
}) {
  const [values, setValues] = useState<Record<string, string>>(
    () => Object.fromEntries((preset.envVars ?? []).map((v) => [v.name, ""])));
  return (
    <Dialog label="配置环境变量" title="配置环境变量" subtitle={"安装 " + preset.name + " 需要配置以下环境变量"} onClose={onClose} actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" onClick={() => onConfirm(envFromValues(values))}>{" 📥 安装服务 "}</button>
    </>}>
      <p className="mcp-warning">{" ⚠️ 这些环境变量是该服务运行所必需的，请确保填写正确的值。如果没有相关密钥，可以先留空，稍后在配置中修改。 "}</p>
      <div className="form">
        {(preset.envVars ?? []).map((v) => (
          <label key={v.name} className="field">
            <span className="field-label"><code>{v.name}</code></span>
            <input aria-label={v.name} type="password" autoComplete="off" placeholder={"输入 " + v.name}
              value={values[v.name] ?? ""} onChange={(e) => setValues({ ...values, [v.name]: e.target.value })} />
            <span className="field-hint">{v.description}</span>
          </label>
        ))}
      </div>
    </Dialog>
  );
}

function CustomServerDialog({ onClose, onInstalled, toast }: {
  onClose: () => void; onInstalled: () => void; toast: ShowNotice;
}) {
  const [form, setForm] = useState({ name: "", description: "", server_type: "stdio", command: "", args: "", working_dir: "" });
  const [rows, setRows] = useState<EnvRow[]>([{ key: "", value: "" }]);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<typeof form>) => setForm({ ...form, ...patch });
  const submit = async () => {
    if (!form.name.trim() || !form.command.trim()) {
      toast("error", "请填写名称和命令");
      return;
    }
    toast("success", "正在安装 " + quoted(form.name) + "，请稍候...");
    const http = form.server_type === "http";
    const input: McpServerInput = {
      name: form.name, description: orNull(form.description), server_type: form.server_type, command: form.command,
      args: http ? null : orNull(form.args), env: envFromRows(rows), working_dir: http ? null : orNull(form.working_dir),
      config: null,
    };
    setBusy(true);
    try {
      await mcpApi.installMcpServer(input);
      toast("success", "MCP 服务 " + quoted(form.name) + " 安装成功", 3000);
      onClose();
      onInstalled();
    } catch (e) {
      toast("error", "安装失败: " + errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog label="添加 MCP 服务" title="添加 MCP 服务" subtitle="自定义配置 MCP 服务器" onClose={onClose} actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" disabled={busy} onClick={() => void submit()}>{busy ? "添加中..." : "添加"}</button>
    </>}>
      <div className="form">
        <TextField label="名称" required placeholder="例：my-mcp-server" value={form.name} onChange={(name) => set({ name })} />
        <TextField label="描述" value={form.description} onChange={(description) => set({ description })} />
        <Field label="类型">
          <select aria-label="类型" value={form.server_type} onChange={(e) => set({ server_type: e.target.value })}>
            <option value="stdio">stdio</option>
            <option value="http">http</option>
          </select>
        </Field>
        {form.server_type === "http" ? (
          <TextField label="服务地址" required hint="HTTP MCP 服务的 URL 地址" value={form.command}
            onChange={(command) => set({ command })} />
        ) : (<>
          <TextField label="命令" required placeholder="例：npx, node, python" hint="执行 MCP 服务的命令"
            value={form.command} onChange={(command) => set({ command })} />
          <TextField label="参数" placeholder="例：-y @modelcontextprotocol/server-xxx" hint="命令行参数，空格分隔"
            value={form.args} onChange={(args) => set({ args })} />
          <TextField label="工作目录" value={form.working_dir} onChange={(working_dir) => set({ working_dir })} />
        </>)}
        <div className="field"><span className="field-label">环境变量</span>
          <EnvRowsEditor rows={rows} onChange={setRows} />
          <span className="field-hint">配置服务运行所需的环境变量（如 API Key）</span></div>
      </div>
    </Dialog>
  );
}

function Market({ servers, installing, onOpen, onInstall }: {
  servers: McpServer[]; installing: string | null; onOpen: (p: McpPreset) => void; onInstall: (p: McpPreset) => void;
}) {
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState<string | null>(null);
  const left = marketPresets(MCP_PRESETS, servers);
  if (left.length === 0) return <div className="empty">所有预设服务都已安装</div>;
  const groups = groupPresets(left, category, search);
  return (
    <div className="mcp-market">
      <input className="mcp-search" aria-label="搜索服务" placeholder="搜索服务名称、描述或功能..." value={search}
        onChange={(e) => setSearch(e.target.value)} />
      <div className="mcp-chips">
        <button type="button" className={category === null ? "chip active" : "chip"} onClick={() => setCategory(null)}>
          {"全部 (" + left.length + ")"}
        </button>
        {CATEGORIES.map((c) => (
          <button key={c} type="button" className={category === c ? "chip active" : "chip"}
            onClick={() => setCategory(category === c ? null : c)}>{c}</button>
        ))}
      </div>
      {groups.length === 0 && <div className="empty">未找到匹配的服务</div>}
      {groups.map((g) => (
        <section key={g.category} className="mcp-group" aria-label={g.category}>
          <h3>{g.category} <span className="muted">{g.presets.length}</span></h3>
          <div className="mcp-grid">
            {g.presets.map((p) => (
              <div key={p.name} className="card mcp-preset" data-preset={p.name} onClick={() => onOpen(p)}>
                <div className="mcp-row-head"><span className="mcp-server-icon">{p.icon}</span><strong>{p.name}</strong></div>
                <div className="muted small">{p.description}</div>
                <div className="mcp-row-head">
                  {p.envVars?.length ? <span className="badge">🔑 配置</span> : null}
                  {p.serverType === "http" && <span className="badge">HTTP</span>}
                  {!p.envVars?.length && <span className="badge accent">免配置</span>}
                  <span className="mcp-spacer" />
                  <button type="button" disabled={installing !== null} aria-label={"安装 " + p.name}
                    onClick={(e) => { e.stopPropagation(); onInstall(p); }}>
                    {installing === p.name ? <span className="spinner" aria-label="安装中" /> : "安装"}
                  </button>
                </div>
              </div>
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}

export function McpPage() {
  const [servers, setServers] = useState<McpServer[]>([]);
  const [loading, setLoading] = useState(true);
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [lists, setLists] = useState<{ tools: McpCapability[]; resources: McpCapability[]; prompts: McpCapability[] }>(
    { tools: [], resources: [], prompts: [] });
  const [log, setLog] = useState<string[]>([]);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [tab, setTab] = useState<"installed" | "market">("installed");
  const [configuring, setConfiguring] = useState<McpServer | null>(null);
  const [deleting, setDeleting] = useState<McpServer | null>(null);
  const [detail, setDetail] = useState<McpPreset | null>(null);
  const [envFor, setEnvFor] = useState<McpPreset | null>(null);
  const [custom, setCustom] = useState(false);
  const { notice: toast, show: showToast, clear: clearToast } = useNotice();

  const loadServers = useCallback(async () => {
    try {
      setServers(await mcpApi.getMcpServers());
    } catch (e) {
      showToast("error", "加载失败: " + errorText(e));
    } finally {
      setLoading(false);
    }
  }, [showToast]);

  const loadRuntime = useCallback(async () => {
    try {
      setRuntime(await mcpApi.checkRuntimeEnvironment());
    } catch (e) {
      console.error("check_runtime_environment", e);
    }
  }, []);

  useEffect(() => {
    void loadServers();
    void loadRuntime();
    void (async () => {
      try {
        const tools = await mcpApi.getMcpTools();
        const resources = await mcpApi.getMcpResources();
        const prompts = await mcpApi.getMcpPrompts();
        setLists({ tools, resources, prompts });
      } catch (e) {
        console.error("capability lists", e);
      }
    })();
    const add = (p: { message: string }) => setLog((l) => appendLog(l, p.message));
    const stops = [mcpApi.onProgress(INSTALL_PROGRESS, add), mcpApi.onProgress(DOWNLOAD_PROGRESS, add)];
    return () => stops.forEach((stop) => stop());
  }, [loadServers, loadRuntime]);

  const download = async (key: string) => {
    if (downloading) return;
    setLog([]);
    setDownloading(key);
    showToast("success", "正在下载 " + key + "，请稍候...");
    try {
      const answer = await mcpApi.downloadRuntime(key);
      showToast("success", answer, 3000);
      await loadRuntime();
    } catch (e) {
      showToast("error", "下载失败: " + errorText(e));
    } finally {
      setDownloading(null);
    }
  };

  const toggle = async (s: McpServer) => {
    const enabled = !s.enabled;
    try {
      await mcpApi.updateMcpServerEnabled(s.id, enabled);
      setServers((all) => all.map((x) => (x.id === s.id ? { ...x, enabled } : x)));
      if (enabled) mcpApi.startMcpServers().catch((e) => console.error("start_mcp_servers", e));
    } catch (e) {
      showToast("error", "切换失败: " + errorText(e));
    }
  };

  const installPreset = async (p: McpPreset, env: string | null) => {
    setInstalling(p.name);
    showToast("success", "正在安装 " + quoted(p.name) + "，首次安装需要下载依赖，请稍候...");
    try {
      await mcpApi.installMcpServer({
        name: p.name, description: p.description, server_type: p.serverType ?? "stdio", command: p.command,
        args: p.args, env, working_dir: null, config: null,
      });
      showToast("success", "MCP 服务 " + quoted(p.name) + " 安装成功", 3000);
      await loadServers();
    } catch (e) {
      showToast("error", "安装失败: " + errorText(e));
    } finally {
      setInstalling(null);
    }
  };

  const startInstall = (p: McpPreset) => {
    if (installing) return;
    if (p.envVars?.length) {
      setDetail(null);
      setEnvFor(p);
    } else {
      setDetail(null);
      void installPreset(p, null);
    }
  };

  const left = marketPresets(MCP_PRESETS, servers);
  const enabledCount = servers.filter((s) => s.enabled).length;

  return (
    <div className="page mcp-page">
      <header className="page-head">
        <div>
          <h2>🔌 MCP 服务</h2>
          <div className="muted small">Model Context Protocol 服务管理，为 AI 提供扩展工具</div>
        </div>
        <div className="toolbar">
          <button type="button" onClick={() => setCustom(true)}>{" ➕ 自定义服务 "}</button>
        </div>
      </header>
      <Notice notice={toast} role="status" floating onClose={clearToast} />
      <div className="page-body">
        {runtime && (
          <RuntimePanel status={runtime} downloading={downloading} log={log} onRefresh={() => void loadRuntime()}
            onDownload={(k) => void download(k)} />
        )}
        <div className="tabs" role="tablist">
          <button type="button" role="tab" className={tab === "installed" ? "tab active" : "tab"}
            aria-selected={tab === "installed"} onClick={() => setTab("installed")}>
            {" 已安装 (" + servers.length + ") "}
          </button>
          <button type="button" role="tab" className={tab === "market" ? "tab active" : "tab"}
            aria-selected={tab === "market"} onClick={() => setTab("market")}>
            {" 服务市场 (" + left.length + ") "}
          </button>
        </div>
        {loading ? <div className="muted">加载中...</div> : tab === "installed" ? (
          servers.length === 0 ? (
            <div className="empty">
              <p>暂无已安装的 MCP 服务</p>
              <button type="button" onClick={() => setTab("market")}>{" 浏览服务市场 "}</button>
            </div>
          ) : (
            <div className="mcp-servers">
              <div className="muted">{"共 " + servers.length + " 个服务，" + enabledCount + " 个已启用"}</div>
              {servers.map((s) => (
                <ServerCard key={s.id} server={s} counts={capabilityCounts(s.name, lists.tools, lists.resources, lists.prompts)}
                  onToggle={() => void toggle(s)} onConfigure={() => setConfiguring(s)} onDelete={() => setDeleting(s)} />
              ))}
            </div>
          )
        ) : (
          <Market servers={servers} installing={installing} onOpen={setDetail} onInstall={startInstall} />
        )}
      </div>
      {configuring && (
        <ConfigDialog server={configuring} toast={showToast} onClose={() => setConfiguring(null)}
          onSaved={(s) => setServers((all) => all.map((x) => (x.id === s.id ? s : x)))} />
      )}
      {deleting && (
        <DeleteDialog server={deleting} toast={showToast} onClose={() => setDeleting(null)}
          onDeleted={(id) => setServers((all) => all.filter((x) => x.id !== id))} />
      )}
      {detail && (
        <PresetDetail preset={detail} installing={installing} onClose={() => setDetail(null)} onInstall={() => startInstall(detail)} />
      )}
      {envFor && (
        <PresetEnvDialog preset={envFor} onClose={() => setEnvFor(null)}
          onConfirm={(env) => { const p = envFor; setEnvFor(null); void installPreset(p, env); }} />
      )}
      {custom && <CustomServerDialog toast={showToast} onClose={() => setCustom(false)} onInstalled={() => void loadServers()} />}
    </div>
  );
}
