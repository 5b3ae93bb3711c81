import { useCallback, useEffect, useState } from "react";
import { errorText } from "../bridge";
import { linkAccounts } from "../settings/AccountsLink";
import { ConfirmDelete, Dialog, Field, Notice, useNotice } from "../ui";
import { HostedAccount, McpServer, Skill, skillsApi } from "./api";
import { ImportDialog } from "./ImportDialog";
import {
  ALL, argsText, categoryEmoji, dependencyInstalled, filterMarket, groupByCategory, groupInstalled, marketTemplates,
  missingDependencies, platformKey, skillDependencies, templateConfig, visibleSkills,
} from "./logic";
import { SkillConfigDialog } from "./SkillConfigDialog";
import { McpDependency, skillCategories, SkillTemplate, templateByName } from "./templates";
import "./skills.css";

// How long each kind of notice stays, in milliseconds.
export interface NoticeTimes {
  short: number;
  medium: number;
  long: number;
}
const DEFAULT_TIMES: NoticeTimes = { short: 2000, medium: 3000, long: 5000 };

interface Edited {
  description: string;
  category: string;
  instructions: string;
}

interface Pending {
  template: SkillTemplate;
  missing: McpDependency[];
  edited?: Edited;
}

const quoted = (name: string) => "技能 \"" + name + "\"";

export function SkillsPage({ times = DEFAULT_TIMES }: { times?: NoticeTimes }) {
  const [skills, setSkills] = useState<Skill[]>([]);
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [accounts, setAccounts] = useState<HostedAccount[]>([]);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<"installed" | "market">("installed");
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState(ALL);
  const [pending, setPending] = useState<Pending | null>(null);
  const [previewing, setPreviewing] = useState<{ template: SkillTemplate } & Edited | null>(null);
  const [configuring, setConfiguring] = useState<Skill | null>(null);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<Skill | null>(null);
  const [importing, setImporting] = useState(false);
  const [busy, setBusy] = useState(false);
  const { notice, show: say, clear: clearNotice } = useNotice();

  const loadSkills = useCallback(async () => {
    try {
      setSkills(await skillsApi.getSkills());
    } catch {
      setSkills([]);
    }
    try {
      setServers(await skillsApi.getMcpServers());
    } catch {
      // Badges then show every dependency as missing.
    }
  }, []);

  useEffect(() => {
    const accountsLoad = skillsApi.getHostedAccounts().then(setAccounts, () => setAccounts([]));
    void Promise.all([loadSkills(), accountsLoad]).finally(() => setLoading(false));
  }, [loadSkills]);

  const currentMissing = async (t: SkillTemplate) => {
    if (!t.mcpDependencies.length) return [];
    let list: McpServer[] | null = null;
    try {
      list = await skillsApi.getMcpServers();
      setServers(list);
    } catch {
      list = null;
    }
    return missingDependencies(t.mcpDependencies, list);
  };

  const installProper = async (t: SkillTemplate, edited?: Edited) => {
    try {
      await skillsApi.addSkill({
        name: t.name,
        description: edited ? edited.description || null : t.description,
        category: edited ? edited.category || null : t.category,
        config: templateConfig({ instructions: edited ? edited.instructions : t.instructions,
          mcpDependencies: t.mcpDependencies }),
      });
      if (t.requiresHostedAccount && t.hostedAccountUrl) {
        // The account may exist already from an earlier install.
        await skillsApi.addInternalPlatformAccount(platformKey(t.name), t.name, t.hostedAccountUrl).catch(() => null);
        const added = (await skillsApi.getSkills()).find((s) => s.name === t.name);
        if (added) await skillsApi.updateSkillEnabled(added.id, false);
        say("success", quoted(t.name) + " 已安装，请前往「🔐 账号托管」页面完成授权后启用", times.long);
      } else {
        say("success", quoted(t.name) + " 安装成功", times.short);
      }
    } catch (e) {
      say("error", "安装失败: " + errorText(e));
    }
    await loadSkills();
  };

  const install = async (t: SkillTemplate) => {
    if (busy) return;
    setBusy(true);
    try {
      const missing = await currentMissing(t);
      if (missing.length) setPending({ template: t, missing });
      else await installProper(t);
    } finally {
      setBusy(false);
    }
  };

  const installDependencies = async () => {
    if (!pending) return;
    const { template, missing, edited } = pending;
    setPending(null);
    setBusy(true);
    try {
      for (const dep of missing) {
        say("info", "正在安装 MCP: " + dep.name + "...");
        try {
          await skillsApi.addMcpServer(dep, template.isInternal);
        } catch (e) {
          say("error", "MCP 安装失败: " + errorText(e));
          return;
        }
        if (dep.postInstall) {
          say("info", "正在安装依赖: " + dep.postInstall + "...");
          await skillsApi.runMcpPostInstall(dep.postInstall).catch(() => null);
        }
      }
      say("info", "正在预热 MCP 服务器...");
      await skillsApi.startMcpServers().catch(() => null);
      await installProper(template, edited);
    } finally {
      setBusy(false);
    }
  };

  const confirmPreview = async () => {
    if (!previewing || busy) return;
    const { template, ...edited } = previewing;
    setBusy(true);
    try {
      const missing = await currentMissing(template);
      if (missing.length) {
        setPreviewing(null);
        setPending({ template, missing, edited });
        return;
      }
      await skillsApi.addSkill({
        name: template.name, description: edited.description || null, category: edited.category || null,
        config: edited.instructions ? JSON.stringify({ instructions: edited.instructions }) : null,
      });
      say("success", quoted(template.name) + " 安装成功", times.medium);
      setPreviewing(null);
      await loadSkills();
    } catch (e) {
      say("error", "安装失败: " + errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const toggle = async (s: Skill) => {
    try {
      await skillsApi.updateSkillEnabled(s.id, !s.enabled);
      setSkills((list) => list.map((x) => (x.id === s.id ? { ...x, enabled: !s.enabled } : x)));
    } catch {
      // The switch keeps its state.
    }
  };

  const remove = async (s: Skill) => {
    setDeleting(null);
    try {
      await skillsApi.deleteSkill(s.id);
      setSkills((list) => list.filter((x) => x.id !== s.id));
      say("success", quoted(s.name) + " 已删除", times.short);
    } catch (e) {
      say("error", "删除失败: " + errorText(e));
    }
  };

  const shown = visibleSkills(skills);
  const left = marketTemplates(skills);

  return (
    <div className="page">
      <header className="page-head">
        <div>
          <h2>⚡ 技能管理</h2>
          <div className="muted small sk-sub">管理 AI 助手的技能模块，扩展助手能力</div>
        </div>
        <div className="toolbar">
          <button type="button" onClick={() => setImporting(true)}> 📥 导入技能 </button>
          <button type="button" className="primary" onClick={() => setCreating(true)}> ➕ 自定义技能 </button>
        </div>
      </header>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "installed"} className={tab === "installed" ? "tab active" : "tab"}
          onClick={() => setTab("installed")}>{" ✅ 已安装 (" + shown.length + ") "}</button>
        <button type="button" role="tab" aria-selected={tab === "market"} className={tab === "market" ? "tab active" : "tab"}
          onClick={() => setTab("market")}>{" 🛒 技能市场 (" + left.length + ") "}</button>
      </div>
      <div className="page-body">
        {loading ? <div className="empty">加载中...</div> : tab === "installed" ? (
          <InstalledList skills={shown} servers={servers ?? []} onMarket={() => setTab("market")}
            onToggle={(s) => void toggle(s)} onConfigure={setConfiguring} onDelete={setDeleting} />
        ) : (
          <Market left={left} search={search} setSearch={setSearch} category={category} setCategory={setCategory}
            busy={busy} onInstall={(t) => void install(t)}
            onPreview={(t) => setPreviewing({ template: t, description: t.description, category: t.category,
              instructions: t.instructions })} />
        )}
      </div>

      {pending && (
        <Dialog label="需要安装 MCP 服务" icon="🔌" title="需要安装 MCP 服务" actions={<>
          <button type="button" className="ghost" onClick={() => setPending(null)}>取消</button>
          <button type="button" className="primary" disabled={busy} onClick={() => void installDependencies()}>
            {busy ? "安装中..." : "安装并继续"}
          </button>
        </>}>
          <div>{"技能 " + pending.template.name + " 需要以下 MCP 服务："}</div>
          {pending.missing.map((d) => (
            <div className="sk-dep" key={d.name}>
              <div className="sk-name">{"🔧 " + d.name}</div>
              <div className="muted small">{d.description}</div>
              <code>{d.command + " " + argsText(d.args)}</code>
            </div>
          ))}
          <div className="muted small">{"点击\"安装并继续\"将自动安装所需的 MCP 服务"}</div>
        </Dialog>
      )}

      {previewing && (
        <Dialog label="安装前预览与编辑" icon={previewing.template.emoji} title={previewing.template.name}
          subtitle="安装前预览与编辑" wide actions={<>
            <button type="button" className="ghost" onClick={() => setPreviewing(null)}>取消</button>
            <button type="button" className="primary" disabled={busy} onClick={() => void confirmPreview()}>📥 确认安装</button>
          </>}>
          <Field label="分类">
            <input value={previewing.category} onChange={(e) => setPreviewing({ ...previewing, category: e.target.value })} />
          </Field>
          <div className="field">
            <span className="field-label">API 要求</span>
            <span>{previewing.template.requiresApiKey ? " 🔑 需要 " + (previewing.template.apiKeyName ?? "") : "无需 API Key"}</span>
          </div>
          <Field label="技能说明">
            <input value={previewing.description}
              onChange={(e) => setPreviewing({ ...previewing, description: e.target.value })} />
          </Field>
          <label className="field">
            <span className="field-label">指令内容 <span className="muted">（可在安装后继续修改）</span></span>
            <textarea aria-label="指令内容" rows={10} value={previewing.instructions}
              onChange={(e) => setPreviewing({ ...previewing, instructions: e.target.value })} />
          </label>
        </Dialog>
      )}

      {configuring && (
        <SkillConfigDialog skill={configuring} accounts={accounts} onClose={() => setConfiguring(null)}
          onFailed={(e) => say("error", e)}
          onSaved={(s) => {
            setSkills((list) => list.map((x) => (x.id === s.id ? s : x)));
            say("success", "配置已保存", times.short);
            setConfiguring(null);
          }} />
      )}

      {creating && (
        <CustomSkillDialog onClose={() => setCreating(false)} onFailed={(e) => say("error", e)}
          onCreated={(name) => {
            setCreating(false);
            say("success", quoted(name) + " 创建成功", times.short);
            void loadSkills();
          }} />
      )}

      {deleting && (
        <ConfirmDelete question={"确定要删除技能 " + deleting.name + " 吗？"} warning="此操作不可恢复"
          onCancel={() => setDeleting(null)} onConfirm={() => void remove(deleting)} />
      )}

      {importing && (
        <ImportDialog onClose={() => setImporting(false)}
          onImported={(text) => { say("success", text, times.medium); void loadSkills(); }} />
      )}

      <Notice notice={notice} role="status" floating onClose={clearNotice}>{notice && linkAccounts(notice.text)}</Notice>
    </div>
  );
}

function InstalledList({ skills, servers, onMarket, onToggle, onConfigure, onDelete }: {
  skills: Skill[]; servers: McpServer[]; onMarket: () => void; onToggle: (s: Skill) => void;
  onConfigure: (s: Skill) => void; onDelete: (s: Skill) => void;
}) {
  if (!skills.length) {
    return (
      <div className="empty">
        <div className="sk-emoji">📦</div>
        <div>暂无已安装的技能</div>
        <button type="button" className="primary" onClick={onMarket}> 浏览技能市场 </button>
      </div>
    );
  }
  return (
    <>
      {groupInstalled(skills).map(([group, items]) => (
        <section className="sk-group" key={group}>
          <div className="sk-group-head"><span>📂</span><span>{group}</span>
            <span className="muted small">{items.length + " 个技能"}</span></div>
          {items.map((s) => {
            const t = templateByName(s.name);
            const deps = skillDependencies(s, t);
            return (
              <div className="sk-item" key={s.id} data-skill={s.name}>
                <span className="sk-emoji">{t?.emoji ?? "⚡"}</span>
                <div className="sk-main">
                  <span className="sk-name">{s.name}</span>
                  {t?.requiresApiKey && <span className="badge"> 🔑 需要API </span>}
                  {t?.requiresHostedAccount && !s.enabled && <span className="badge"> ⚠️ 需要授权 </span>}
                  {deps.map((d) => {
                    const ok = dependencyInstalled(d, servers);
                    return (
                      <span className="badge" key={d.name} title={"MCP " + d.name + (ok ? " 已安装" : " 未安装")}>
                        {(ok ? "✅ " : "⚠️ ") + d.name}
                      </span>
                    );
                  })}
                  <span className={s.enabled ? "badge accent" : "badge"}>{s.enabled ? "✓ 启用" : "○ 禁用"}</span>
                  <div className="muted small">{s.description || "暂无说明，点击配置添加技能描述"}</div>
                </div>
                <div className="sk-side">
                  <button type="button" role="switch" aria-checked={s.enabled} aria-label={"启用 " + s.name}
                    className={s.enabled ? "sk-switch on" : "sk-switch"} onClick={() => onToggle(s)} />
                  <button type="button" className="ghost" aria-label={"配置 " + s.name} onClick={() => onConfigure(s)}>⚙️</button>
                  {s.category === "builtin"
                    ? <span title="内置技能不可删除">🔒</span>
                    : <button type="button" className="ghost" aria-label={"删除 " + s.name} onClick={() => onDelete(s)}>🗑️</button>}
                </div>
              </div>
            );
          })}
        </section>
      ))}
    </>
  );
}

function Market({ left, search, setSearch, category, setCategory, busy, onInstall, onPreview }: {
  left: SkillTemplate[]; search: string; setSearch: (s: string) => void; category: string;
  setCategory: (c: string) => void; busy: boolean; onInstall: (t: SkillTemplate) => void;
  onPreview: (t: SkillTemplate) => void;
}) {
  if (!left.length) {
    return <div className="empty"><div className="sk-emoji">✅</div><div>所有内置技能都已安装</div></div>;
  }
  const matching = filterMarket(left, category, search);
  const present = skillCategories.filter((c) => left.some((t) => t.category === c.name));
  return (
    <>
      <div className="sk-search">
        <input aria-label="搜索技能" placeholder="搜索技能名称或功能..." value={search} onChange={(e) => setSearch(e.target.value)} />
        {search && <button type="button" className="ghost" aria-label="清除搜索" onClick={() => setSearch("")}>×</button>}
      </div>
      <div className="sk-pills">
        <button type="button" className={category === ALL ? "active" : ""} onClick={() => setCategory(ALL)}>
          {" 全部 " + left.length}
        </button>
        {present.map((c) => (
          <button type="button" key={c.id} className={category === c.name ? "active" : ""} onClick={() => setCategory(c.name)}>
            {c.emoji + " " + c.name}
          </button>
        ))}
      </div>
      {matching.length === 0 ? (
        <div className="empty"><div className="sk-emoji">🔍</div><div>未找到匹配的技能</div></div>
      ) : groupByCategory(matching).map(([group, items]) => (
        <section className="sk-group" key={group}>
          <div className="sk-group-head"><span>{categoryEmoji(group)}</span><span>{group}</span>
            <span className="muted small">{items.length}</span></div>
          <div className="sk-cards">
            {items.map((t) => {
              const tags = [t.requiresHostedAccount && "账号托管", t.mcpDependencies.length > 0 && "MCP",
                t.requiresApiKey && "API Key"].filter((x): x is string => !!x);
              return (
                <div className="sk-card" key={t.name} data-template={t.name} onClick={() => onPreview(t)}>
                  <span className="sk-emoji">{t.emoji}</span>
                  <div className="sk-main">
                    <div className="sk-name">{t.name}</div>
                    <div className="muted small">{t.description}</div>
                    <div>{(tags.length ? tags : ["免配置"]).map((x) => <span className="sk-tag" key={x}>{x}</span>)}</div>
                  </div>
                  <button type="button" className="primary" disabled={busy} aria-label={"安装 " + t.name}
                    onClick={(e) => { e.stopPropagation(); onInstall(t); }}>安装</button>
                </div>
              );
            })}
          </div>
        </section>
      ))}
    </>
  );
}

function CustomSkillDialog({ onCreated, onFailed, onClose }: {
  onCreated: (name: string) => void; onFailed: (e: string) => void; onClose: () => void;
}) {
  const [name, setName] = useState("");
  const [category, setCategory] = useState("");
  const [description, setDescription] = useState("");
  const [instructions, setInstructions] = useState("");
  const [busy, setBusy] = useState(false);
  const create = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    try {
      const body = instructions.trim();
      await skillsApi.addSkill({
        name, description: description || null, category: category || null,
        config: body ? JSON.stringify({ instructions: body }) : null,
      });
      onCreated(name);
    } catch (e) {
      onFailed("创建失败: " + errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog label="自定义技能" icon="✨" title="自定义技能" subtitle="手动创建一个新技能" actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" className="primary" disabled={busy} onClick={() => void create()}>✨ 创建技能</button>
    </>}>
      <Field label="技能名称" hint="技能的唯一标识名称，建议使用英文小写和连字符">
        <input value={name} placeholder="例：my-custom-skill" onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label="分类"><input value={category} placeholder="例：开发工具" onChange={(e) => setCategory(e.target.value)} /></Field>
      <Field label="技能说明"><input value={description} onChange={(e) => setDescription(e.target.value)} /></Field>
      <Field label="指令内容"><textarea rows={6} value={instructions} onChange={(e) => setInstructions(e.target.value)} /></Field>
    </Dialog>
  );
}
