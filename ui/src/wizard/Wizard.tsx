import { FormEvent, useState } from "react";
import { AiConfig, DEFAULT_AI_CONFIG, settingsApi } from "../settings/api";
import { Field, KeyInput, Notice, useAction } from "../ui";
import "./wizard.css";

// The first settings a new installation saves: the three typed fields, the
// rest as the defaults of a fresh configuration.
export function wizardConfig(apiKey: string, baseUrl: string, model: string): AiConfig {
  return {
    ...DEFAULT_AI_CONFIG,
    enabled: true,
    api_format: "openai",
    api_base_url: baseUrl,
    api_key: apiKey,
    model,
  };
}

export function Wizard({ onDone }: { onDone: () => void }) {
  const [apiKey, setApiKey] = useState("");
  const [baseUrl, setBaseUrl] = useState(DEFAULT_AI_CONFIG.api_base_url);
  const [model, setModel] = useState(DEFAULT_AI_CONFIG.model);
  const test = useAction();
  const save = useAction();
  const key = apiKey.trim(), url = baseUrl.trim(), name = model.trim();

  // Each answer is about the fields as they stood: an edit takes the test's
  // away, and one button's answer replaces the other's.
  const edit = (set: (v: string) => void) => (v: string) => {
    set(v);
    test.setOutcome(null);
  };
  const onSave = async (e: FormEvent) => {
    e.preventDefault();
    test.setOutcome(null);
    if (await save.run(() => settingsApi.saveAiConfig(wizardConfig(key, url, name)))) onDone();
  };
  const onTest = () => {
    save.setOutcome(null);
    void test.run(() => settingsApi.testApiConnection(key, url, name || null), () => "连接成功");
  };

  return (
    <div className="wizard">
      <form className="card wizard-card" onSubmit={onSave}>
        <h1>欢迎使用 SorvaneBot 🐱</h1>
        <p className="muted">先连接一个大模型接口（OpenAI 兼容格式），就可以开始聊天了。</p>
        <Field label="API Key">
          <KeyInput label="API Key" value={apiKey} onChange={edit(setApiKey)} placeholder="sk-..." />
        </Field>
        <Field label="Base URL" hint="接口地址，例如 https://api.openai.com/v1">
          <input aria-label="Base URL" value={baseUrl} onChange={(e) => edit(setBaseUrl)(e.target.value)} spellCheck={false} />
        </Field>
        <Field label="模型">
          <input aria-label="模型" value={model} onChange={(e) => edit(setModel)(e.target.value)} spellCheck={false} />
        </Field>
        <Notice notice={test.outcome} role="status" />
        <Notice notice={save.outcome} role="status" />
        <div className="actions">
          <button type="button" disabled={test.busy || !key} onClick={onTest}>
            {test.busy ? "正在测试…" : "测试连接"}
          </button>
          <button type="submit" className="primary" disabled={save.busy || !key || !url || !name}>
            {save.busy ? "正在保存…" : "保存并开始"}
          </button>
        </div>
      </form>
    </div>
  );
}
