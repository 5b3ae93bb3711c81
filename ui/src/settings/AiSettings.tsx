import { useEffect, useState } from "react";
import { errorNotice, Field, KeyInput, Notice, useAction, useLoad } from "../ui";
import { AiConfig, ApiFormat, MemoryMode, settingsApi } from "./api";

export const MEMORY_MODES: { value: MemoryMode; label: string }[] = [
  { value: "none", label: "不记忆（只发送当前消息）" },
  { value: "temporary", label: "临时记忆（发送对话中的历史消息）" },
  { value: "persistent", label: "持久记忆（发送对话中的历史消息）" },
];

export const API_FORMATS: { value: ApiFormat; label: string }[] = [
  { value: "openai", label: "OpenAI 兼容" },
  { value: "claude", label: "Claude" },
];

// Reads a number field; null when the text is not a valid value.
export function parseTemperature(text: string): number | null {
  const t = text.trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
  return Number(t);
}

export function parseMaxTokens(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n <= 4294967295 ? n : null;
}

interface Form {
  config: AiConfig;
  temperature: string;
  maxTokens: string;
}

export function AiSettings() {
  const loaded = useLoad(settingsApi.getAiConfig);
  const [form, setForm] = useState<Form | null>(null);
  const save = useAction();
  const test = useAction();

  useEffect(() => {
    if (loaded.data) {
      setForm({ config: loaded.data, temperature: String(loaded.data.temperature), maxTokens: String(loaded.data.max_tokens) });
    }
  }, [loaded.data]);

  if (loaded.error) return <Notice notice={errorNotice(loaded.error)} />;
  if (!form) return <div className="muted">正在加载…</div>;
  const c = form.config;
  const set = (patch: Partial<AiConfig>) => setForm({ ...form, config: { ...c, ...patch } });

  const onSave = () => save.run(async () => {
    const temperature = parseTemperature(form.temperature);
    const max_tokens = parseMaxTokens(form.maxTokens);
    if (temperature === null) throw "温度必须是数字";
    if (max_tokens === null) throw "最大 Token 必须是非负整数";
    await settingsApi.saveAiConfig({ ...c, temperature, max_tokens });
    await loaded.reload();
  }, () => "已保存");

  return (
    <div className="form">
      <p className="muted">已注册默认模型时，聊天使用该模型的接口设置；此处的启用开关、系统提示词和记忆模式始终生效。</p>
      <label className="check">
        <input type="checkbox" checked={c.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
        启用 AI
      </label>
      <Field label="接口格式">
        <select aria-label="接口格式" value={c.api_format} onChange={(e) => set({ api_format: e.target.value as ApiFormat })}>
          {API_FORMATS.map((f) => <option key={f.value} value={f.value}>{f.label}</option>)}
        </select>
      </Field>
      <Field label="Base URL">
        <input aria-label="Base URL" value={c.api_base_url} spellCheck={false} onChange={(e) => set({ api_base_url: e.target.value })} />
      </Field>
      <Field label="API Key">
        <KeyInput label="API Key" value={c.api_key} onChange={(v) => set({ api_key: v })} />
      </Field>
      <Field label="模型">
        <input aria-label="模型" value={c.model} spellCheck={false} onChange={(e) => set({ model: e.target.value })} />
      </Field>
      <div className="row">
        <Field label="温度">
          <input aria-label="温度" inputMode="decimal" value={form.temperature} onChange={(e) => setForm({ ...form, temperature: e.target.value })} />
        </Field>
        <Field label="最大 Token">
          <input aria-label="最大 Token" inputMode="numeric" value={form.maxTokens} onChange={(e) => setForm({ ...form, maxTokens: e.target.value })} />
        </Field>
      </div>
      <Field label="系统提示词">
        <textarea aria-label="系统提示词" rows={3} value={c.system_prompt} onChange={(e) => set({ system_prompt: e.target.value })} />
      </Field>
      <Field label="记忆模式">
        <select aria-label="记忆模式" value={c.memory_mode} onChange={(e) => set({ memory_mode: e.target.value as MemoryMode })}>
          {MEMORY_MODES.map((m) => <option key={m.value} value={m.value}>{m.label}</option>)}
        </select>
      </Field>
      <Notice notice={save.outcome} role="status" />
      <Notice notice={test.outcome} role="status" />
      <div className="actions">
        <button type="button" disabled={test.busy} onClick={() => test.run(settingsApi.testAiConnection, (answer) => "模型回复: " + answer)}>
          {test.busy ? "正在测试…" : "测试连接"}
        </button>
        <button type="button" className="primary" disabled={save.busy} onClick={onSave}>
          {save.busy ? "正在保存…" : "保存"}
        </button>
      </div>
    </div>
  );
}
