import { useState } from "react";
import { errorText } from "../bridge";
import { linkAccounts } from "../settings/AccountsLink";
import { Dialog, Field } from "../ui";
import { HostedAccount, Skill, skillsApi } from "./api";
import { buildConfig, EnvRow, isMailSkill, isSecretName, parseConfig, statusLabel } from "./logic";
import { templateByName } from "./templates";

const HELP: Record<string, string> = {
  mail: "EMAIL_ADDRESS：发件人邮箱地址，例如 name@qq.com\n" +
    "EMAIL_PASSWORD：邮箱授权码，不是登录密码。QQ 邮箱在「设置 → 账户」开启 SMTP 服务后获取；" +
    "163 / 126 邮箱在「设置 → POP3/SMTP/IMAP」中设置客户端授权码；Gmail 和 Outlook 使用应用专用密码。",
  feishu: "FEISHU_APP_ID 和 FEISHU_APP_SECRET：在飞书开放平台创建企业自建应用，于「凭证与基础信息」页面获取 App ID 和 App Secret。",
  "openai-image-gen": "OPENAI_API_KEY：OpenAI 的 API Key，在 OpenAI 平台的 API Keys 页面创建。",
  "web-search": "SEARCH_ENGINE：搜索引擎（bing_scraper、brave、bing）\nBRAVE_API_KEY：Brave Search API Key\n" +
    "BING_API_KEY：Bing Search API Key\nSEARCH_BASE_URL：搜索 API 的地址\nSEARCH_PROXY：访问搜索引擎使用的代理（可选）",
};

const helpFor = (name: string) => HELP[isMailSkill(name) ? "mail" : name];
const MAIL_VARS = ["EMAIL_ADDRESS", "EMAIL_PASSWORD"];
const placeholderFor = (name: string) =>
  name === "EMAIL_ADDRESS" ? "你的邮箱地址" : name === "EMAIL_PASSWORD" ? "邮箱授权码" : "输入值";
const EMPTY_ROW: EnvRow = { name: "", value: "" };

function initialRows(skill: Skill, config: Record<string, unknown> | null): EnvRow[] {
  if (!config) return [EMPTY_ROW];
  const env = config.env;
  if (env && typeof env === "object" && !Array.isArray(env)) {
    const rows = Object.entries(env as Record<string, unknown>).map(([name, v]) => ({ name, value: String(v ?? "") }));
    if (rows.length) return rows;
  }
  const vars = templateByName(skill.name)?.envVars ?? [];
  return vars.length ? vars.map((v) => ({ name: v.name, value: "" })) : [EMPTY_ROW];
}

export function SkillConfigDialog({ skill, accounts, onSaved, onFailed, onClose }: {
  skill: Skill; accounts: HostedAccount[]; onSaved: (s: Skill) => void; onFailed: (error: string) => void;
  onClose: () => void;
}) {
  const [initial] = useState(() => {
    const config = parseConfig(skill.config);
    const cfg = config ?? {};
    const linked = typeof cfg.linkedAccountId === "number" && Number.isInteger(cfg.linkedAccountId)
      ? cfg.linkedAccountId : null;
    return {
      previous: cfg,
      instructions: typeof cfg.instructions === "string" ? cfg.instructions : "",
      linked,
      rows: initialRows(skill, config),
    };
  });
  const [category, setCategory] = useState(skill.category ?? "");
  const [description, setDescription] = useState(skill.description ?? "");
  const [instructions, setInstructions] = useState(initial.instructions);
  const [linked, setLinked] = useState<number | null>(initial.linked);
  const [rows, setRows] = useState<EnvRow[]>(initial.rows);
  const [saving, setSaving] = useState(false);
  const emoji = templateByName(skill.name)?.emoji ?? "⚡";
  const mail = isMailSkill(skill.name);
  const help = helpFor(skill.name);
  const chosen = accounts.find((a) => a.id === linked);

  const setRow = (i: number, row: EnvRow) => setRows(rows.map((r, j) => (j === i ? row : r)));
  const removeRow = (i: number) => {
    const left = rows.filter((_, j) => j !== i);
    setRows(left.length ? left : [EMPTY_ROW]);
  };
  const lone = rows.length === 1 && !rows[0].name && !rows[0].value;

  const save = async () => {
    setSaving(true);
    try {
      const desc = description || null, cat = category || null;
      await skillsApi.updateSkillInfo(skill.id, desc, cat);
      const config = JSON.stringify(buildConfig(initial.previous, rows, instructions, linked));
      await skillsApi.updateSkillConfig(skill.id, config);
      onSaved({ ...skill, description: desc, category: cat, config });
    } catch (e) {
      onFailed("保存失败: " + errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog label="技能配置" icon={emoji} title={skill.name} subtitle="技能配置" wide actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
        {saving ? "保存中..." : "💾 保存配置"}
      </button>
    </>}>
      <section className="card">
        <h4>基本信息</h4>
        <div className="row">
          <Field label="分类"><input value={category} onChange={(e) => setCategory(e.target.value)} /></Field>
          <Field label="状态"><span>{skill.enabled ? "✓ 已启用" : "○ 已禁用"}</span></Field>
        </div>
        <Field label="技能说明" hint="简短说明，用于在技能列表中显示">
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
      </section>
      <section className="card">
        <h4>技能指令</h4>
        <Field label="指令内容" hint="详细的 Markdown 格式指令，AI 在使用此技能时会参考这些内容">
          <textarea value={instructions} rows={8} onChange={(e) => setInstructions(e.target.value)} />
        </Field>
      </section>
      <section className="card">
        <h4>关联托管账号</h4>
        <div className="muted small">关联托管账号后，技能可自动加载 Cookie 和登录状态，实现免登录访问</div>
        {accounts.length > 0 ? (
          <Field label="选择托管账号">
            <select value={linked ?? ""} onChange={(e) => setLinked(e.target.value ? Number(e.target.value) : null)}>
              <option value="">不关联账号</option>
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>{a.name + " (" + a.website_url + ") — " + statusLabel(a.status)}</option>
              ))}
            </select>
            {chosen && <span className="field-hint">{statusLabel(chosen.status)} · {chosen.website_url}</span>}
          </Field>
        ) : (
          <div className="sk-help"><span>💡</span> {linkAccounts("暂无托管账号，请先在「🔐 账号托管」页面添加并授权账号")}</div>
        )}
      </section>
      <section className="card">
        <div className="sk-group-head">
          <h4>环境变量配置</h4>
          <button type="button" className="ghost" onClick={() => setRows([...rows, EMPTY_ROW])}> + 添加 </button>
        </div>
        {help ? <div className="sk-help">{help}</div>
          : <div className="muted small">配置技能运行所需的环境变量（如 API Key、密钥等）</div>}
        <div className="sk-env muted small"><span>变量名</span><span>值</span><span /></div>
        {rows.map((r, i) => (
          <div className="sk-env" key={i}>
            <input aria-label={"变量名 " + (i + 1)} placeholder="ENV_NAME" value={r.name}
              readOnly={mail && MAIL_VARS.includes(r.name)} onChange={(e) => setRow(i, { ...r, name: e.target.value })} />
            <input aria-label={"值 " + (i + 1)} type={isSecretName(r.name) ? "password" : "text"} autoComplete="off"
              placeholder={placeholderFor(r.name)} value={r.value} onChange={(e) => setRow(i, { ...r, value: e.target.value })} />
            <button type="button" className="ghost" disabled={lone} aria-label={"删除变量 " + (i + 1)}
              onClick={() => removeRow(i)}> × </button>
          </div>
        ))}
      </section>
    </Dialog>
  );
}
