// The custom channel: one endpoint of the user's own systems, reached as a
// WebSocket client, by HTTP polling, or by posts to a local webhook.
import { errorText } from "../bridge";
import { Field, Notice, useNotice } from "../ui";
import { channelsApi, ChannelMode, CustomChannelStatus } from "./api";
import { Figures, MESSAGE_MS } from "./PlatformCard";
import { CUSTOM_DEFAULTS, CustomForm, customConfig, MODES, POLL_BOUNDS, PORT_BOUNDS, webhookAddress } from "./logic";

function TextInput({ label, value, onChange, placeholder, type }: {
  label: string; value: string; onChange: (v: string) => void; placeholder?: string; type?: string;
}) {
  return (
    <Field label={label}>
      <input aria-label={label} type={type} value={value} placeholder={placeholder} autoComplete="off" spellCheck={false}
        onChange={(e) => onChange(e.target.value)} />
    </Field>
  );
}

function NumberInput({ label, value, onChange, bounds }: {
  label: string; value: string; onChange: (v: string) => void; bounds: { min: number; max: number };
}) {
  return (
    <Field label={label}>
      <input aria-label={label} type="number" min={bounds.min} max={bounds.max} step={1} value={value}
        onChange={(e) => onChange(e.target.value)} />
    </Field>
  );
}

function Help({ form, status }: { form: CustomForm; status: CustomChannelStatus | null }) {
  return (
    <div className="channel-guide" aria-label="接入说明">
      <div className="channel-guide-title">📋 接入说明</div>
      {form.mode === "websocket" && (
        <p>程序作为 WebSocket 客户端连接上面的地址，从收到的 JSON 消息中按「消息字段」和「用户ID字段」取出内容与发送者，
          把 AI 的回复按「回复字段」发回同一连接；断开后会自动重连。</p>
      )}
      {form.mode === "http_polling" && (
        <p>程序按轮询间隔 GET「拉取消息 URL」，从返回的 JSON 中取出消息交给 AI，再把回复 POST 到「回复消息 URL」；
          设置了认证 Header 时随请求发送。</p>
      )}
      {form.mode === "http_webhook" && (<>
        <p>程序在本机监听端口，向下面的地址 POST JSON 消息，回复在响应中返回：</p>
        <code className="channel-address">{"POST " + webhookAddress(form, status)}</code>
        <pre className="plain">{JSON.stringify({ [form.message_field || CUSTOM_DEFAULTS.message_field]: "你好",
          [form.user_id_field || CUSTOM_DEFAULTS.user_id_field]: "user_1" })}</pre>
      </>)}
    </div>
  );
}

export function CustomChannelTab({ form, setForm, status, reloadStatus }: {
  form: CustomForm;
  setForm: (f: CustomForm) => void;
  status: CustomChannelStatus | null;
  reloadStatus: () => Promise<void>;
}) {
  const { notice, show } = useNotice();
  const set = (patch: Partial<CustomForm>) => setForm({ ...form, ...patch });
  const connected = !!status?.connected;
  const title = (connected && status?.name) || form.name || "自定义通道";

  const start = async () => {
    const config = customConfig(form);
    if (typeof config === "string") {
      show("error", config, MESSAGE_MS);
      return;
    }
    show("info", "正在启动...", MESSAGE_MS);
    try {
      show("success", await channelsApi.startCustomChannel(config), MESSAGE_MS);
      await reloadStatus();
    } catch (e) {
      show("error", "❌ 启动失败: " + errorText(e), MESSAGE_MS);
    }
  };

  const stop = async () => {
    try {
      await channelsApi.stopCustomChannel();
      show("success", "自定义通道已停止", MESSAGE_MS);
      await reloadStatus();
    } catch (e) {
      show("error", "❌ 停止失败: " + errorText(e), MESSAGE_MS);
    }
  };

  // Only the form goes back to its defaults; what is stored or running stays.
  const clear = () => {
    setForm({ ...CUSTOM_DEFAULTS });
    show("success", "配置已清除", MESSAGE_MS);
  };

  return (
    <section className="card channel-card" aria-label="🔗 自定义通道" data-channel="custom">
      <div className="card-head">
        <strong className="wrap channel-name">{title}</strong>
        <span className={connected ? "badge accent" : "badge"}>{connected ? "运行中" : "未启动"}</span>
      </div>
      <div className="muted">接入公司内部系统，支持 WebSocket / HTTP 轮询 / Webhook 三种模式</div>
      {connected && (
        <Figures items={[["模式", status?.mode ?? "—"], ["收到消息", status?.messages_received ?? 0],
          ["已回复", status?.messages_replied ?? 0], ["最后消息", status?.last_message_at ?? "—"]]} />
      )}
      {connected && status?.extra_info && <div className="muted wrap">{"📡 " + status.extra_info}</div>}
      {status?.error && <div className="channel-error wrap">{"⚠️ " + status.error}</div>}
      <div className="toolbar wrap channel-actions">
        {connected
          ? <button type="button" onClick={() => void stop()}>⏹ 停止</button>
          : <button type="button" className="primary" onClick={() => void start()}>🚀 启动通道</button>}
        <button type="button" className="ghost" onClick={clear}>🗑️ 清除配置</button>
      </div>
      <div className="channel-form">
        <TextInput label="通道名称" value={form.name} onChange={(name) => set({ name })} />
        <Field label="接入模式">
          <select aria-label="接入模式" value={form.mode} onChange={(e) => set({ mode: e.target.value as ChannelMode })}>
            {MODES.map((m) => <option key={m.value} value={m.value}>{m.label}</option>)}
          </select>
        </Field>
        {form.mode === "websocket" && (
          <TextInput label="WebSocket 地址" placeholder="wss://example.com/ws" value={form.ws_url}
            onChange={(ws_url) => set({ ws_url })} />
        )}
        {form.mode === "http_polling" && (<>
          <TextInput label="拉取消息 URL (GET)" value={form.poll_url} onChange={(poll_url) => set({ poll_url })} />
          <TextInput label="回复消息 URL (POST)" value={form.reply_url} onChange={(reply_url) => set({ reply_url })} />
          <NumberInput label="轮询间隔（秒）" bounds={POLL_BOUNDS} value={form.poll_interval_secs}
            onChange={(poll_interval_secs) => set({ poll_interval_secs })} />
        </>)}
        {form.mode === "http_webhook" && (
          <NumberInput label="本地监听端口" bounds={PORT_BOUNDS} value={form.webhook_port}
            onChange={(webhook_port) => set({ webhook_port })} />
        )}
        <details className="channel-advanced">
          <summary>🔧 高级配置（字段映射）</summary>
          <TextInput label="认证 Header" type="password" value={form.auth_header}
            onChange={(auth_header) => set({ auth_header })} />
          <TextInput label="消息字段" value={form.message_field} onChange={(message_field) => set({ message_field })} />
          <TextInput label="用户ID字段" value={form.user_id_field} onChange={(user_id_field) => set({ user_id_field })} />
          <TextInput label="回复字段" value={form.reply_field} onChange={(reply_field) => set({ reply_field })} />
        </details>
        <Help form={form} status={status} />
        <div className="toolbar wrap">
          <button type="button" className="primary" onClick={() => void start()}>▶ 启动通道</button>
          <button type="button" className="ghost" onClick={clear}>🗑️ 清除</button>
        </div>
      </div>
      <Notice notice={notice} role={notice?.kind === "error" ? "alert" : "status"} />
    </section>
  );
}
