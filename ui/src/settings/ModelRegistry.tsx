import { useState } from "react";
import { ConfirmButton, errorNotice, Field, KeyInput, Notice, useAction, useLoad } from "../ui";
import { AiModel, AiModelInput, DEFAULT_AI_CONFIG, settingsApi } from "./api";
import { API_FORMATS, parseMaxTokens, parseTemperature } from "./AiSettings";

interface Draft {
  id: number | null;
  name: string;
  api_format: string;
  api_base_url: string;
  api_key: string;
  model: string;
  temperature: string;
  max_tokens: string;
}

const NEW_DRAFT: Draft = {
  id: null,
  name: "",
  api_format: "openai",
  api_base_url: DEFAULT_AI_CONFIG.api_base_url,
  api_key: "",
  model: "",
  temperature: String(DEFAULT_AI_CONFIG.temperature),
  max_tokens: String(DEFAULT_AI_CONFIG.max_tokens),
};

// An edit starts from the listed row, masked key included: left alone, the
// masked key goes back as it came and the stored key stays.
export function draftOf(m: AiModel): Draft {
  return {
    id: m.id, name: m.name, api_format: m.api_format, api_base_url: m.api_base_url, api_key: m.api_key,
    model: m.model, temperature: String(m.temperature), max_tokens: String(m.max_tokens),
  };
}

export function inputOf(d: Draft): AiModelInput {
  const temperature = parseTemperature(d.temperature);
  const max_tokens = parseMaxTokens(d.max_tokens);
  if (!d.name.trim()) throw "请填写名称";
  if (!d.model.trim()) throw "请填写模型";
  if (temperature === null) throw "温度必须是数字";
  if (max_tokens === null) throw "最大 Token 必须是非负整数";
  return {
    name: d.name.trim(), api_format: d.api_format, api_base_url: d.api_base_url.trim(), api_key: d.api_key,
    model: d.model.trim(), temperature, max_tokens,
  };
}

function ModelForm({ draft, onDone }: { draft: Draft; onDone: (saved: boolean) => void }) {
  const [d, setD] = useState(draft);
  const save = useAction();
  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });
  const submit = async () => {
    const ok = await save.run(async () => {
      const input = inputOf(d);
      if (d.id === null) await settingsApi.addAiModel(input);
      else await settingsApi.updateAiModel(d.id, input);
    });
    if (ok) onDone(true);
  };
  return (
    <div className="card form">
      <h3>{d.id === null ? "添加模型" : "编辑模型"}</h3>
      <div className="row">
        <Field label="名称">
          <input aria-label="名称" value={d.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label="接口格式">
          <select aria-label="接口格式" value={d.api_format} onChange={(e) => set({ api_format: e.target.value })}>
            {API_FORMATS.map((f) => <option key={f.value} value={f.value}>{f.label}</option>)}
          </select>
        </Field>
      </div>
      <Field label="Base URL">
        <input aria-label="Base URL" value={d.api_base_url} spellCheck={false} onChange={(e) => set({ api_base_url: e.target.value })} />
      </Field>
      <Field label="API Key">
        <KeyInput label="API Key" value={d.api_key} onChange={(v) => set({ api_key: v })} />
      </Field>
      <Field label="模型">
        <input aria-label="模型" value={d.model} spellCheck={false} onChange={(e) => set({ model: e.target.value })} />
      </Field>
      <div className="row">
        <Field label="温度">
          <input aria-label="温度" inputMode="decimal" value={d.temperature} onChange={(e) => set({ temperature: e.target.value })} />
        </Field>
        <Field label="最大 Token">
          <input aria-label="最大 Token" inputMode="numeric" value={d.max_tokens} onChange={(e) => set({ max_tokens: e.target.value })} />
        </Field>
      </div>
      <Notice notice={save.outcome} role="status" />
      <div className="actions">
        <button type="button" className="ghost" onClick={() => onDone(false)}>取消</button>
        <button type="button" className="primary" disabled={save.busy} onClick={submit}>保存</button>
      </div>
    </div>
  );
}

export function ModelRegistry() {
  const models = useLoad(settingsApi.getAiModels);
  const [editing, setEditing] = useState<Draft | null>(null);
  const action = useAction();

  const act = (f: () => Promise<unknown>, okText?: string) =>
    action.run(async () => {
      await f();
      await models.reload();
    }, okText ? () => okText : undefined);

  const test = (m: AiModel) =>
    action.run(() => settingsApi.testAiModelConnection(m.id), (answer) => `「${m.name}」回复: ${answer}`);

  return (
    <div>
      <Notice notice={errorNotice(models.error)} />
      {models.data && models.data.length === 0 && <div className="muted">还没有注册模型。</div>}
      {models.data && models.data.length > 0 && (
        <ul className="list">
          {models.data.map((m) => (
            <li key={m.id} className="list-row">
              <div className="list-main">
                <div>
                  {m.name}
                  {m.is_default && <span className="badge accent">默认</span>}
                </div>
                <div className="muted small wrap">{m.model} · {m.api_format} · {m.api_base_url}</div>
              </div>
              <div className="cell-actions">
                {!m.is_default && (
                  <button type="button" className="ghost" disabled={action.busy} onClick={() => act(() => settingsApi.setDefaultAiModel(m.id))}>设为默认</button>
                )}
                <button type="button" className="ghost" disabled={action.busy} onClick={() => test(m)}>测试</button>
                <button type="button" className="ghost" onClick={() => setEditing(draftOf(m))}>编辑</button>
                <ConfirmButton className="ghost" confirmText="确认删除" onConfirm={() => act(() => settingsApi.deleteAiModel(m.id), "已删除")}>
                  删除
                </ConfirmButton>
              </div>
            </li>
          ))}
        </ul>
      )}
      <Notice notice={action.outcome} role="status" />
      {editing ? (
        <ModelForm key={editing.id ?? "new"} draft={editing} onDone={(saved) => {
          setEditing(null);
          if (saved) void models.reload();
        }} />
      ) : (
        <div className="actions">
          <button type="button" className="primary" onClick={() => setEditing(NEW_DRAFT)}>添加模型</button>
        </div>
      )}
    </div>
  );
}
