// The rules of the channels page that need no screen: which buttons a
// platform card offers, the custom channel form and its defaults.
import { ChannelMode, CustomChannelConfig, CustomChannelStatus } from "./api";

export type PlatformButton = "stop" | "reconfigure" | "clear" | "start" | "oneClick" | "manual";

// Connected: stop, reconfigure, clear. Otherwise start once both fields are
// filled, the one-click setup while there is no identifier yet, and the form.
export function platformButtons(connected: boolean, id: string, secret: string): PlatformButton[] {
  if (connected) return ["stop", "reconfigure", "clear"];
  const out: PlatformButton[] = [];
  if (id.trim() && secret.trim()) out.push("start");
  if (!id.trim()) out.push("oneClick");
  out.push("manual");
  return out;
}

export function formToggleLabel(connected: boolean, open: boolean): string {
  if (connected) return "⚙️ " + (open ? "收起" : "重新配置");
  return "⚙️ " + (open ? "收起配置" : "手动配置");
}

// The form keeps every field as typed; numbers become numbers when sent.
export interface CustomForm {
  name: string;
  mode: ChannelMode;
  ws_url: string;
  poll_url: string;
  reply_url: string;
  poll_interval_secs: string;
  webhook_port: string;
  auth_header: string;
  message_field: string;
  user_id_field: string;
  reply_field: string;
}

// What the channel puts in place of a field left empty; the form starts
// with these.
export const DEFAULT_WEBHOOK_PORT = 9800;
export const DEFAULT_POLL_SECS = 5;

export const CUSTOM_DEFAULTS: CustomForm = {
  name: "自定义通道",
  mode: "websocket",
  ws_url: "",
  poll_url: "",
  reply_url: "",
  poll_interval_secs: String(DEFAULT_POLL_SECS),
  webhook_port: String(DEFAULT_WEBHOOK_PORT),
  auth_header: "",
  message_field: "message",
  user_id_field: "user_id",
  reply_field: "reply",
};

export const POLL_BOUNDS = { min: 1, max: 300 };
export const PORT_BOUNDS = { min: 1024, max: 65535 };

export const MODES: { value: ChannelMode; label: string }[] = [
  { value: "websocket", label: "🔌 WebSocket 客户端" },
  { value: "http_polling", label: "🔄 HTTP 轮询" },
  { value: "http_webhook", label: "📥 HTTP Webhook" },
];

const TEXT_FIELDS = ["name", "ws_url", "poll_url", "reply_url", "auth_header", "message_field", "user_id_field",
  "reply_field"] as const;

// A stored configuration over the defaults: what it leaves unset keeps the
// default, and only values of the right kind are taken.
export function mergeCustom(stored: Partial<CustomChannelConfig> | null | undefined): CustomForm {
  const form = { ...CUSTOM_DEFAULTS };
  if (!stored || typeof stored !== "object") return form;
  for (const k of TEXT_FIELDS) {
    const v = stored[k];
    if (typeof v === "string") form[k] = v;
  }
  if (MODES.some((m) => m.value === stored.mode)) form.mode = stored.mode as ChannelMode;
  if (typeof stored.poll_interval_secs === "number") form.poll_interval_secs = String(stored.poll_interval_secs);
  if (typeof stored.webhook_port === "number") form.webhook_port = String(stored.webhook_port);
  return form;
}

function readNumber(text: string, bounds: { min: number; max: number }): number | null | undefined {
  const t = text.trim();
  if (!t) return null;
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= bounds.min && n <= bounds.max ? n : undefined;
}

// The whole form as the channel's configuration, or the reason it cannot
// be sent. An empty number is left to the channel's default; a bad one
// stops the start only when its mode uses it.
export function customConfig(form: CustomForm): CustomChannelConfig | string {
  const poll = readNumber(form.poll_interval_secs, POLL_BOUNDS);
  if (poll === undefined && form.mode === "http_polling") {
    return `轮询间隔须为 ${POLL_BOUNDS.min} 到 ${POLL_BOUNDS.max} 之间的整数`;
  }
  const port = readNumber(form.webhook_port, PORT_BOUNDS);
  if (port === undefined && form.mode === "http_webhook") {
    return `监听端口须为 ${PORT_BOUNDS.min} 到 ${PORT_BOUNDS.max} 之间的整数`;
  }
  return {
    name: form.name,
    mode: form.mode,
    ws_url: form.ws_url,
    poll_url: form.poll_url,
    reply_url: form.reply_url,
    poll_interval_secs: poll ?? null,
    webhook_port: port ?? null,
    auth_header: form.auth_header,
    message_field: form.message_field,
    user_id_field: form.user_id_field,
    reply_field: form.reply_field,
  };
}

// Where the webhook listens: what the running channel's status says, else
// what the form would start. The listener takes IPv4 only: the loopback
// address, or every address when a credential guards it.
export function webhookAddress(form: CustomForm, status: CustomChannelStatus | null): string {
  if (status?.connected && status.webhook_address) return status.webhook_address;
  const host = form.auth_header ? "0.0.0.0" : "127.0.0.1";
  return "http://" + host + ":" + (form.webhook_port.trim() || DEFAULT_WEBHOOK_PORT) + "/webhook";
}
