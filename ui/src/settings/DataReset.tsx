import { useState } from "react";
import { ConfirmButton, errorNotice, Notice, useAction, useLoad } from "../ui";
import { AppDataStats, ResetChoice, ResetResult, settingsApi } from "./api";

const STAT_LABELS: [keyof AppDataStats, string][] = [
  ["mcp_servers", "MCP 服务器"],
  ["skills", "技能"],
  ["chat_messages", "聊天记录"],
  ["scheduled_tasks", "定时任务"],
  ["logs", "日志"],
  ["brain_memories", "记忆"],
];

const CHOICES: { key: keyof ResetChoice; label: string; hint: string }[] = [
  { key: "clearDatabase", label: "清空数据", hint: "停止所有 MCP 服务器，清空 MCP 服务器、技能、聊天记录、定时任务、渠道、日志，以及记忆、思考、待办和兴趣" },
  { key: "clearRuntimes", label: "删除本地运行时", hint: "删除下载的 Node.js、Python 和 uv" },
  { key: "clearConfig", label: "重置非关键配置", hint: "删除系统提示词、温度、最大 Token 等非关键设置；模型和密钥保留" },
];

export function DataReset() {
  const stats = useLoad(settingsApi.getAppDataStats);
  const [choice, setChoice] = useState<ResetChoice>({ clearDatabase: false, clearRuntimes: false, clearConfig: false });
  const [result, setResult] = useState<ResetResult | null>(null);
  const reset = useAction();
  const any = choice.clearDatabase || choice.clearRuntimes || choice.clearConfig;
  const onReset = () => reset.run(async () => {
    setResult(await settingsApi.resetApp(choice));
    await stats.reload();
  });
  return (
    <div className="form">
      <h3>数据统计</h3>
      <Notice notice={errorNotice(stats.error)} />
      {stats.data && (
        <div className="stats">
          {STAT_LABELS.map(([k, label]) => (
            <div key={k} className="stat">
              <div className="stat-value">{stats.data![k]}</div>
              <div className="stat-label">{label}</div>
            </div>
          ))}
        </div>
      )}
      <h3>重置应用</h3>
      {CHOICES.map((c) => (
        <label key={c.key} className="check">
          <input type="checkbox" checked={choice[c.key]} onChange={(e) => setChoice({ ...choice, [c.key]: e.target.checked })} />
          <span>
            {c.label}
            <span className="field-hint">{c.hint}</span>
          </span>
        </label>
      ))}
      <Notice notice={reset.outcome} role="status" />
      {result && (
        <Notice notice={{ kind: "success", text: result.message }} role="status">
          <div>{result.message}</div>
          {result.details.length > 0 && (
            <ul className="details">
              {result.details.map((d, i) => <li key={i}>{d}</li>)}
            </ul>
          )}
        </Notice>
      )}
      <div className="actions">
        <ConfirmButton className="danger" confirmText="确认重置" disabled={!any || reset.busy} onConfirm={onReset}>
          {reset.busy ? "正在重置…" : "重置"}
        </ConfirmButton>
      </div>
    </div>
  );
}
