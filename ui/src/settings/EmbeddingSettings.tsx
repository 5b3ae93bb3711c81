import { useEffect, useState } from "react";
import { errorNotice, Field, KeyInput, Notice, useAction, useLoad } from "../ui";
import { EmbeddingConfig, settingsApi } from "./api";

interface Form {
  use_main_config: boolean;
  api_base_url: string;
  api_key: string;
  model: string;
}

export function formOf(c: EmbeddingConfig): Form {
  return { use_main_config: c.use_main_config, api_base_url: c.api_base_url ?? "", api_key: c.api_key ?? "", model: c.model ?? "" };
}

// A field that was never set and is still empty stays unset; anything else,
// the masked key included, goes back as the form holds it.
export function configOf(f: Form, loaded: EmbeddingConfig): EmbeddingConfig {
  const keep = (v: string, was: string | null) => (v === "" && was === null ? null : v);
  return {
    use_main_config: f.use_main_config,
    api_base_url: keep(f.api_base_url, loaded.api_base_url),
    api_key: keep(f.api_key, loaded.api_key),
    model: keep(f.model, loaded.model),
  };
}

export function EmbeddingSettings() {
  const loaded = useLoad(settingsApi.getEmbeddingConfig);
  const [form, setForm] = useState<Form | null>(null);
  const save = useAction();
  useEffect(() => {
    if (loaded.data) setForm(formOf(loaded.data));
  }, [loaded.data]);
  if (loaded.error) return <Notice notice={errorNotice(loaded.error)} />;
  if (!form || !loaded.data) return <div className="muted">正在加载…</div>;
  const base = loaded.data;
  const set = (patch: Partial<Form>) => setForm({ ...form, ...patch });
  const onSave = () => save.run(async () => {
    await settingsApi.saveEmbeddingConfig(configOf(form, base));
    await loaded.reload();
  }, () => "已保存");
  return (
    <div className="form">
      <p className="muted">嵌入模型把文字转换为向量，用于记忆检索（OpenAI 兼容的 embeddings 接口）。</p>
      <label className="check">
        <input type="checkbox" checked={form.use_main_config} onChange={(e) => set({ use_main_config: e.target.checked })} />
        使用主模型的接口地址和 API Key
      </label>
      {!form.use_main_config && (
        <>
          <Field label="Base URL">
            <input aria-label="Base URL" value={form.api_base_url} spellCheck={false} onChange={(e) => set({ api_base_url: e.target.value })} />
          </Field>
          <Field label="API Key">
            <KeyInput label="API Key" value={form.api_key} onChange={(v) => set({ api_key: v })} />
          </Field>
        </>
      )}
      <Field label="嵌入模型" hint="留空时使用默认的嵌入模型">
        <input aria-label="嵌入模型" value={form.model} spellCheck={false} onChange={(e) => set({ model: e.target.value })} />
      </Field>
      <Notice notice={save.outcome} role="status" />
      <div className="actions">
        <button type="button" className="primary" disabled={save.busy} onClick={onSave}>
          {save.busy ? "正在保存…" : "保存"}
        </button>
      </div>
    </div>
  );
}
