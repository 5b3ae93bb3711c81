import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../App";
import { bus, BusEvent } from "../bus";
import { CustomChannelConfig, PlatformStatus } from "../channels/api";
import { ChannelsPage, STATUS_RELOAD_MS } from "../channels/ChannelsPage";
import { CUSTOM_DEFAULTS, customConfig, formToggleLabel, mergeCustom, platformButtons } from "../channels/logic";
import { SETUP_PROGRESS_MS } from "../channels/PlatformCard";
import { DINGTALK_CONSOLE, FEISHU_CONSOLE } from "../channels/platforms";
import { ChatPage } from "../chat/ChatPage";
import { ChatSession } from "../chat/session";
import { SESSIONS_KEY } from "../chat/tabs";
import { fullBackend, installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

function platformStatus(over: Partial<PlatformStatus> = {}): PlatformStatus {
  return {
    connected: false, ws_connected: false, last_message_at: null, messages_received: 0, messages_replied: 0,
    error: null, bot_name: null, ...over,
  };
}

const needs = (...keys: string[]) => (a: Record<string, unknown>) => {
  for (const k of keys) if (typeof a[k] !== "string") throw `missing field \`${k}\``;
};

// The channel commands over a small stored state the test can look into.
function channelsBackend(over: Record<string, Handler> = {}) {
  const s = {
    settings: {} as Record<string, string>,
    feishu: platformStatus(),
    dingtalk: platformStatus(),
    rows: [] as { id: number; name: string; channel_type: string; status: string }[],
    wechat: { account_id: "wechat_default", nickname: null as string | null, running: false, logged_in: false, qr_code: null, error: null },
    custom: null as Partial<CustomChannelConfig> | null,
    customStatus: { connected: false, mode: null, name: null, messages_received: 0, messages_replied: 0,
      last_message_at: null, error: null, extra_info: null, webhook_address: null } as Record<string, unknown>,
    logs: [] as { id: number; level: string; source: string; message: string; created_at: string }[],
  };
  const config = (keys: [string, string][]) => {
    const out: Record<string, string> = {};
    for (const [setting, key] of keys) if (setting in s.settings) out[key] = s.settings[setting];
    return out;
  };
  const handlers = fullBackend({
    get_channels: () => s.rows.map((r) => ({ ...r, config: null, description: null, created_at: "", updated_at: "" })),
    update_channel_status: (a) => { const r = s.rows.find((x) => x.id === a.id); if (r) r.status = a.status as string; return null; },
    get_internal_platforms: () => [{ id: "feishu", status: "authorized" }, { id: "dingtalk", status: "unauthorized" }],
    get_wechat_status: () => s.wechat,
    stop_wechat: () => { s.wechat = { ...s.wechat, running: false, logged_in: false }; return null; },
    get_feishu_config: () => config([["feishu_app_id", "app_id"], ["feishu_app_secret", "app_secret"], ["feishu_bot_name", "bot_name"]]),
    save_feishu_config: (a) => {
      needs("appId", "appSecret")(a);
      s.settings.feishu_app_id = a.appId as string;
      s.settings.feishu_app_secret = a.appSecret as string;
      return "飞书配置已保存";
    },
    get_feishu_status: () => s.feishu,
    start_feishu_channel: (a) => { needs("appId", "appSecret")(a); s.feishu = { ...s.feishu, connected: true, ws_connected: true }; return "飞书通道已启动"; },
    stop_feishu_channel: () => { s.feishu = { ...s.feishu, connected: false, ws_connected: false }; return "飞书通道已停止"; },
    test_feishu_connection: (a) => { needs("appId", "appSecret")(a); return "✅ App ID 和 App Secret 有效"; },
    setup_feishu_app: () => ({ app_id: "cli_new", app_secret: "sec_new", verification_token: null, encrypt_key: null }),
    get_dingtalk_config: () => config([["dingtalk_client_id", "client_id"], ["dingtalk_client_secret", "client_secret"], ["dingtalk_bot_name", "bot_name"]]),
    save_dingtalk_config: (a) => {
      needs("clientId", "clientSecret")(a);
      s.settings.dingtalk_client_id = a.clientId as string;
      s.settings.dingtalk_client_secret = a.clientSecret as string;
      return "钉钉配置已保存";
    },
    get_dingtalk_status: () => s.dingtalk,
    start_dingtalk_channel: (a) => { needs("clientId", "clientSecret")(a); s.dingtalk = { ...s.dingtalk, connected: true, ws_connected: true }; return "钉钉通道已启动"; },
    stop_dingtalk_channel: () => { s.dingtalk = { ...s.dingtalk, connected: false, ws_connected: false }; return "钉钉通道已停止"; },
    test_dingtalk_connection: (a) => { needs("clientId", "clientSecret")(a); return "✅ 认证成功 (token: 0123456789...)\n✅ ClientID / ClientSecret 验证通过"; },
    setup_dingtalk_app: () => ({ client_id: "ding_new", client_secret: "sec_new" }),
    get_custom_channel_config: () => s.custom,
    get_custom_channel_status: () => s.customStatus,
    start_custom_channel: (a) => {
      if (!a.config) throw "missing field `config`";
      const c = a.config as CustomChannelConfig;
      s.customStatus = { ...s.customStatus, connected: true, name: c.name, mode: "HTTP Webhook", extra_info: "监听端口: 9800" };
      return "自定义通道已启动: " + c.name + " (HTTP Webhook)";
    },
    stop_custom_channel: () => { s.customStatus = { ...s.customStatus, connected: false, webhook_address: null }; return "自定义通道已停止"; },
    get_logs: (a) => s.logs.slice(0, (a.limit as number) ?? 50),
    ...over,
  });
  return { s, handlers };
}

// Lets every pending answer and timer up to the given time run.
const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function openPage(back: ReturnType<typeof channelsBackend>) {
  const bridge = installBridge(back.handlers);
  const view = render(<ChannelsPage />);
  await tick();
  return { bridge, ...view };
}

const card = (name: string) => screen.getByRole("region", { name });
const inCard = (name: string) => within(card(name));
const click = (name: string, text: string) => fireEvent.click(inCard(name).getByText(text));
const type = (name: string, label: string, value: string) =>
  fireEvent.change(inCard(name).getByLabelText(label), { target: { value } });

function heard(...events: BusEvent[]) {
  const got: string[] = [];
  const off = events.map((e) => bus.on(e, () => got.push(e)));
  return { got, off: () => off.forEach((f) => f()) };
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("platform card buttons", () => {
  it.each([
    [false, "", "", ["oneClick", "manual"]],
    [false, "cli", "", ["manual"]],
    [false, "", "sec", ["oneClick", "manual"]],
    [false, " cli ", "sec", ["start", "manual"]],
    [false, "  ", "  ", ["oneClick", "manual"]],
    [true, "", "", ["stop", "reconfigure", "clear"]],
  ])("connected %s, id %j, secret %j", (connected, id, secret, expected) => {
    expect(platformButtons(connected, id, secret)).toEqual(expected);
  });

  it.each([
    [false, false, "⚙️ 手动配置"], [false, true, "⚙️ 收起配置"], [true, false, "⚙️ 重新配置"], [true, true, "⚙️ 收起"],
  ])("the form toggle, connected %s and open %s, reads %s", (connected, open, label) => {
    expect(formToggleLabel(connected, open)).toBe(label);
  });

  it("offer the one-click setup without credentials, start with stored ones, and open the form", async () => {
    const back = channelsBackend();
    back.s.settings = { dingtalk_client_id: "ding1", dingtalk_client_secret: "abcd...wxyz" };
    await openPage(back);
    expect(inCard("🔵 飞书通道").getByText("🚀 一键配置")).toBeTruthy();
    expect(inCard("🔵 飞书通道").queryByText("🚀 启动")).toBeNull();
    expect(inCard("🔷 钉钉通道").getByText("🚀 启动")).toBeTruthy();
    expect(inCard("🔷 钉钉通道").queryByText("🚀 一键配置")).toBeNull();

    click("🔷 钉钉通道", "⚙️ 手动配置");
    // The secret field holds the masked value the getter answered.
    const secret = inCard("🔷 钉钉通道").getByLabelText("ClientSecret (AppSecret)") as HTMLInputElement;
    expect(secret.type).toBe("password");
    expect(secret.value).toBe("abcd...wxyz");
    expect(inCard("🔷 钉钉通道").getByText("🗑️ 清除")).toBeTruthy();
    click("🔷 钉钉通道", "⚙️ 收起配置");
    expect(inCard("🔷 钉钉通道").queryByLabelText("ClientSecret (AppSecret)")).toBeNull();
  });
});

describe("platform card messages", () => {
  const fail = (text: string): Handler => () => { throw text; };
  const cases: {
    what: string; card: string; connected?: boolean; fill?: [string, string]; over?: Record<string, Handler>;
    button: string; text: string; kind: "success" | "error"; ms: number;
  }[] = [
    { what: "a test without both fields", card: "🔵 飞书通道", fill: ["cli", ""], button: "🔍 测试连接",
      text: "请输入 App ID 和 App Secret", kind: "error", ms: 5000 },
    { what: "a working test", card: "🔷 钉钉通道", fill: ["ding", "sec"], button: "🔍 测试连接",
      text: "✅ 认证成功 (token: 0123456789...)\n✅ ClientID / ClientSecret 验证通过", kind: "success", ms: 8000 },
    { what: "a test with warnings", card: "🔵 飞书通道", fill: ["cli", "sec"], button: "🔍 测试连接",
      over: { test_feishu_connection: () => "✅ App ID 和 App Secret 有效\n\n⚠️ 机器人能力未开启" },
      text: "✅ App ID 和 App Secret 有效\n\n⚠️ 机器人能力未开启", kind: "error", ms: 15000 },
    { what: "a refused test", card: "🔵 飞书通道", fill: ["cli", "sec"], button: "🔍 测试连接",
      over: { test_feishu_connection: fail("获取 tenant_access_token 失败: app secret invalid") },
      text: "❌ 连接失败: 获取 tenant_access_token 失败: app secret invalid", kind: "error", ms: 5000 },
    { what: "a start", card: "🔷 钉钉通道", fill: ["ding", "sec"], button: "▶ 启动通道",
      text: "✅ 钉钉通道启动成功", kind: "success", ms: 5000 },
    { what: "a failed start", card: "🔵 飞书通道", fill: ["cli", "sec"], button: "▶ 启动通道",
      over: { start_feishu_channel: fail("boom") }, text: "❌ 启动失败: boom", kind: "error", ms: 10000 },
    { what: "a stop", card: "🔵 飞书通道", connected: true, button: "⏹ 停止", text: "✅ 飞书通道已停止", kind: "success", ms: 5000 },
    { what: "a failed stop", card: "🔷 钉钉通道", connected: true, button: "⏹ 停止",
      over: { stop_dingtalk_channel: fail("超时") }, text: "停止失败: 超时", kind: "error", ms: 5000 },
    { what: "a clear", card: "🔵 飞书通道", connected: true, button: "🗑️ 清除配置", text: "✅ 配置已清除", kind: "success", ms: 5000 },
    { what: "a failed clear", card: "🔵 飞书通道", connected: true, button: "🗑️ 清除配置",
      over: { save_feishu_config: fail("database is locked") }, text: "清除失败: database is locked", kind: "error", ms: 5000 },
  ];

  it.each(cases)("$what shows its text for $ms ms", async (c) => {
    const back = channelsBackend(c.over);
    if (c.connected) back.s.feishu = back.s.dingtalk = platformStatus({ connected: true, ws_connected: true });
    await openPage(back);
    if (c.fill) {
      click(c.card, "⚙️ 手动配置");
      const [idLabel, secretLabel] = c.card === "🔵 飞书通道" ? ["App ID", "App Secret"] : ["ClientID (AppKey)", "ClientSecret (AppSecret)"];
      type(c.card, idLabel, c.fill[0]);
      type(c.card, secretLabel, c.fill[1]);
    }
    click(c.card, c.button);
    await tick();
    const shown = inCard(c.card).getByRole(c.kind === "error" ? "alert" : "status");
    expect(shown.textContent).toBe(c.text);
    expect(shown.className).toContain(c.kind);
    const message = () => card(c.card).querySelector(".outcome")?.textContent ?? null;
    await tick(c.ms - 1);
    expect(message()).toBe(c.text);
    await tick(1);
    expect(message()).toBeNull();
  });

  it("a start saves and starts with the trimmed fields, reloads the status and reports the connection", async () => {
    const back = channelsBackend();
    const { bridge } = await openPage(back);
    const events = heard("feishu:connected");
    click("🔵 飞书通道", "⚙️ 手动配置");
    type("🔵 飞书通道", "App ID", "  cli_1 ");
    type("🔵 飞书通道", "App Secret", " sec_1\n");
    click("🔵 飞书通道", "▶ 启动通道");
    await tick();
    expect(bridge.argsOf("save_feishu_config")).toEqual([{ appId: "cli_1", appSecret: "sec_1" }]);
    expect(bridge.argsOf("start_feishu_channel")).toEqual([{ appId: "cli_1", appSecret: "sec_1" }]);
    expect(inCard("🔵 飞书通道").getByText("运行中")).toBeTruthy();
    expect(events.got).toEqual(["feishu:connected"]);
    events.off();
  });

  it("a start without both fields asks for them and sends nothing", async () => {
    const { bridge } = await openPage(channelsBackend());
    click("🔵 飞书通道", "⚙️ 手动配置");
    type("🔵 飞书通道", "App ID", "cli");
    click("🔵 飞书通道", "▶ 启动通道");
    expect(within(screen.getByRole("dialog", { name: "提示" })).getByText("请先配置 App ID 和 App Secret")).toBeTruthy();
    expect(bridge.argsOf("start_feishu_channel")).toEqual([]);
  });

  it("a failed start opens the form", async () => {
    const back = channelsBackend({ start_dingtalk_channel: () => { throw "x"; } });
    back.s.settings = { dingtalk_client_id: "ding1", dingtalk_client_secret: "sec" };
    await openPage(back);
    click("🔷 钉钉通道", "🚀 启动");
    await tick();
    expect(inCard("🔷 钉钉通道").getByLabelText("ClientID (AppKey)")).toBeTruthy();
  });

  it("clearing a running channel stops it, stores empty credentials and opens the empty form", async () => {
    const back = channelsBackend();
    back.s.settings = { feishu_app_id: "cli", feishu_app_secret: "abcd...wxyz" };
    back.s.feishu = platformStatus({ connected: true, ws_connected: true });
    const { bridge } = await openPage(back);
    const events = heard("feishu:disconnected");
    click("🔵 飞书通道", "🗑️ 清除配置");
    await tick();
    expect(bridge.calls.filter((c) => c.name === "stop_feishu_channel")).toHaveLength(1);
    expect(bridge.argsOf("save_feishu_config")).toEqual([{ appId: "", appSecret: "" }]);
    expect(events.got).toEqual(["feishu:disconnected"]);
    expect((inCard("🔵 飞书通道").getByLabelText("App ID") as HTMLInputElement).value).toBe("");
    expect((inCard("🔵 飞书通道").getByLabelText("App Secret") as HTMLInputElement).value).toBe("");
    expect(inCard("🔵 飞书通道").getByText("未启动")).toBeTruthy();
    events.off();
  });
});

describe("one-click setup", () => {
  const dialogText = () => screen.getByRole("dialog", { name: "提示" }).querySelector(".channel-alert")!.textContent;

  it.each<{ what: string; over: Record<string, Handler>; alert: string; started: boolean; filled: string[] | null }>([
    { what: "both credentials: started", over: {}, alert: "✅ 飞书应用配置成功，机器人已自动启动！", started: true, filled: ["cli_new", "sec_new"] },
    { what: "the start fails", over: { start_feishu_channel: () => { throw "连接被拒绝"; } },
      alert: "✅ 飞书应用配置成功，凭证已自动填入。\n⚠️ 自动启动失败: 连接被拒绝\n请手动点击启动按钮。", started: false, filled: ["cli_new", "sec_new"] },
    { what: "an empty secret", over: { setup_feishu_app: () => ({ app_id: "cli_new", app_secret: "" }) },
      alert: "✅ 飞书应用已创建，但未能获取完整凭证，请手动配置 App Secret。", started: false, filled: ["cli_new", ""] },
    { what: "a rejection", over: { setup_feishu_app: () => { throw "请先登录飞书"; } },
      alert: "❌ 配置失败: 请先登录飞书", started: false, filled: null },
  ])("$what", async ({ over, alert, started, filled }) => {
    const back = channelsBackend(over);
    const { bridge } = await openPage(back);
    const events = heard("feishu:connected");
    click("🔵 飞书通道", "🚀 一键配置");
    await tick();
    expect(dialogText()).toBe(alert);
    expect(bridge.argsOf("start_feishu_channel").length > 0).toBe(filled !== null && filled[1] !== "");
    expect(events.got).toEqual(started ? ["feishu:connected"] : []);
    if (started) expect(inCard("🔵 飞书通道").getByText("运行中")).toBeTruthy();
    if (filled && !started) {
      click("🔵 飞书通道", "⚙️ 手动配置");
      expect((inCard("🔵 飞书通道").getByLabelText("App ID") as HTMLInputElement).value).toBe(filled[0]);
      expect((inCard("🔵 飞书通道").getByLabelText("App Secret") as HTMLInputElement).value).toBe(filled[1]);
    }
    fireEvent.click(screen.getByText("确定"));
    expect(screen.queryByRole("dialog")).toBeNull();
    events.off();
  });

  it("shows 配置中… and the newest log row of its platform every 2 s while it runs", async () => {
    let finish: (v: unknown) => void = () => {};
    const back = channelsBackend({ setup_dingtalk_app: () => new Promise((r) => { finish = r; }) });
    back.s.logs = [{ id: 3, level: "info", source: "dingtalk", message: "旧的一次", created_at: "" }];
    const { bridge } = await openPage(back);
    click("🔷 钉钉通道", "🚀 一键配置");
    await tick();
    const progress = () => inCard("🔷 钉钉通道").getByRole("status", { name: "一键配置进度" }).textContent;
    expect(inCard("🔷 钉钉通道").getByText("配置中…", { selector: "button" })).toBeTruthy();
    expect(progress()).toBe("配置中…");
    back.s.logs.unshift({ id: 5, level: "info", source: "mcp", message: "别的来源", created_at: "" },
      { id: 4, level: "info", source: "dingtalk", message: "🔐 等待扫码登录...", created_at: "" });
    back.s.logs.sort((a, b) => b.id - a.id);
    await tick(SETUP_PROGRESS_MS);
    expect(progress()).toBe("🔐 等待扫码登录...");
    back.s.logs.unshift({ id: 6, level: "info", source: "dingtalk", message: "✅ 应用已创建", created_at: "" });
    await tick(SETUP_PROGRESS_MS);
    expect(progress()).toBe("✅ 应用已创建");
    const reads = bridge.calls.filter((c) => c.name === "get_logs").length;
    await act(async () => finish({ client_id: "ding_new", client_secret: "sec" }));
    await tick();
    expect(inCard("🔷 钉钉通道").queryByRole("status", { name: "一键配置进度" })).toBeNull();
    await tick(SETUP_PROGRESS_MS * 3);
    expect(bridge.calls.filter((c) => c.name === "get_logs").length).toBe(reads);
  });
});

describe("loading the page", () => {
  it("fills cards from the stored settings and statuses, demoting a WeChat row left active", async () => {
    const back = channelsBackend();
    back.s.settings = { feishu_bot_name: "<img src=x onerror=alert(1)>" };
    back.s.feishu = platformStatus({ connected: true, ws_connected: true, messages_received: 7, messages_replied: 6,
      last_message_at: "2026-01-02 10:00:00", error: "<b>断线</b>" });
    back.s.rows = [{ id: 4, name: "我的微信", channel_type: "wechat", status: "active" }];
    const { bridge } = await openPage(back);
    const feishu = inCard("🔵 飞书通道");
    expect(feishu.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(feishu.getByText("⚠️ <b>断线</b>")).toBeTruthy();
    expect(card("🔵 飞书通道").querySelector("img, b")).toBeNull();
    expect(feishu.getByText("7")).toBeTruthy();
    expect(feishu.getByText("2026-01-02 10:00:00")).toBeTruthy();
    expect(inCard("🔷 钉钉通道").getByText("钉钉机器人")).toBeTruthy();
    expect(bridge.argsOf("update_channel_status")).toEqual([{ id: 4, status: "inactive" }]);
    expect(back.s.rows[0].status).toBe("inactive");
    expect(inCard("💬 微信通道").getByText("未登录")).toBeTruthy();
    const names = bridge.calls.map((c) => c.name);
    for (const n of ["get_internal_platforms", "get_feishu_config", "get_dingtalk_config", "get_feishu_status",
      "get_dingtalk_status", "get_custom_channel_config", "get_custom_channel_status"]) {
      expect(names).toContain(n);
    }
  });

  it("reloads the three statuses every 30 s while shown", async () => {
    const { bridge, unmount } = await openPage(channelsBackend());
    const count = (name: string) => bridge.calls.filter((c) => c.name === name).length;
    const before = ["get_feishu_status", "get_dingtalk_status", "get_custom_channel_status"].map(count);
    await tick(STATUS_RELOAD_MS - 1);
    expect(["get_feishu_status", "get_dingtalk_status", "get_custom_channel_status"].map(count)).toEqual(before);
    await tick(1);
    expect(["get_feishu_status", "get_dingtalk_status", "get_custom_channel_status"].map(count)).toEqual(before.map((n) => n + 1));
    unmount();
    await tick(STATUS_RELOAD_MS * 3);
    expect(["get_feishu_status", "get_dingtalk_status", "get_custom_channel_status"].map(count)).toEqual(before.map((n) => n + 1));
  });
});

describe("the WeChat card", () => {
  it("leads to the WeChat page to log in, and stops a logged-in session", async () => {
    const back = channelsBackend();
    const nav: string[] = [];
    const off = bus.on("navigate:to", (p) => nav.push(p));
    const { unmount } = await openPage(back);
    click("💬 微信通道", "🔐 扫码登录");
    expect(nav).toEqual(["wechat"]);
    unmount();

    back.s.wechat = { ...back.s.wechat, running: true, logged_in: true, nickname: "小明" };
    back.s.rows = [{ id: 2, name: "工作微信", channel_type: "wechat", status: "active" }];
    const { bridge } = await openPage(back);
    const out = heard("wechat:logged_out");
    expect(inCard("💬 微信通道").getByText("工作微信")).toBeTruthy();
    expect(inCard("💬 微信通道").getByText("已登录")).toBeTruthy();
    click("💬 微信通道", "查看详情");
    expect(nav).toEqual(["wechat", "wechat"]);
    click("💬 微信通道", "■ 停止");
    await tick();
    expect(bridge.calls.filter((c) => c.name === "stop_wechat")).toHaveLength(1);
    expect(back.s.rows[0].status).toBe("inactive");
    expect(out.got).toEqual(["wechat:logged_out"]);
    expect(inCard("💬 微信通道").getByText("🔐 扫码登录")).toBeTruthy();
    out.off();
    off();
  });

  it("never turns the log-in button into the stop button when the status comes in", async () => {
    const back = channelsBackend();
    let answer: (s: unknown) => void = () => {};
    const status = new Promise((r) => (answer = r));
    back.handlers.get_wechat_status = () => status;
    const { bridge } = await openPage(back);
    const login = inCard("💬 微信通道").getByText("🔐 扫码登录");
    answer({ ...back.s.wechat, running: true, logged_in: true, nickname: "小明" });
    await tick();
    expect(inCard("💬 微信通道").getByText("■ 停止")).toBeTruthy();
    // A click that reaches the node it aimed at, after the card was drawn anew.
    fireEvent.click(login);
    await tick();
    expect(bridge.calls.filter((c) => c.name === "stop_wechat")).toHaveLength(0);
    expect(inCard("💬 微信通道").getByText("已登录")).toBeTruthy();
  });
});

describe("the custom channel", () => {
  const custom = "🔗 自定义通道";
  const openCustom = async (back: ReturnType<typeof channelsBackend>) => {
    const page = await openPage(back);
    fireEvent.click(screen.getByRole("tab", { name: /自定义通道/ }));
    return page;
  };
  const value = (label: string) => (inCard(custom).getByLabelText(label) as HTMLInputElement).value;

  it("merges a stored configuration over the defaults", () => {
    expect(mergeCustom(null)).toEqual(CUSTOM_DEFAULTS);
    expect(mergeCustom({ name: "内部", mode: "http_polling", ws_url: null, poll_url: "https://x.test/poll",
      poll_interval_secs: 30, webhook_port: null, message_field: "data.text" })).toEqual({
      ...CUSTOM_DEFAULTS, name: "内部", mode: "http_polling", poll_url: "https://x.test/poll", poll_interval_secs: "30",
      message_field: "data.text",
    });
    expect(mergeCustom({ mode: "WebSocket" as never, webhook_port: "80" as never }).mode).toBe("websocket");
  });

  it.each([
    ["the defaults", {}, { poll_interval_secs: 5, webhook_port: 9800 }],
    ["empty numbers go to the channel's defaults", { poll_interval_secs: " ", webhook_port: "" }, { poll_interval_secs: null, webhook_port: null }],
    ["the bounds", { mode: "http_polling", poll_interval_secs: "300" }, { mode: "http_polling", poll_interval_secs: 300, webhook_port: 9800 }],
    ["a bad number of a mode that does not use it", { mode: "websocket", webhook_port: "80" }, { poll_interval_secs: 5, webhook_port: null }],
  ] as const)("sends every field: %s", (_, patch, expected) => {
    expect(customConfig({ ...CUSTOM_DEFAULTS, ...patch })).toEqual({
      name: "自定义通道", mode: "websocket", ws_url: "", poll_url: "", reply_url: "", auth_header: "",
      message_field: "message", user_id_field: "user_id", reply_field: "reply", ...expected,
    });
  });

  it.each([
    [{ mode: "http_polling", poll_interval_secs: "0" }, "轮询间隔须为 1 到 300 之间的整数"],
    [{ mode: "http_polling", poll_interval_secs: "2.5" }, "轮询间隔须为 1 到 300 之间的整数"],
    [{ mode: "http_webhook", webhook_port: "1023" }, "监听端口须为 1024 到 65535 之间的整数"],
    [{ mode: "http_webhook", webhook_port: "65536" }, "监听端口须为 1024 到 65535 之间的整数"],
  ] as const)("refuses %j", (patch, error) => {
    expect(customConfig({ ...CUSTOM_DEFAULTS, ...patch })).toBe(error);
  });

  it("shows the fields of the chosen mode and the webhook address with its port", async () => {
    await openCustom(channelsBackend());
    expect(value("通道名称")).toBe("自定义通道");
    expect(inCard(custom).getByLabelText("WebSocket 地址")).toBeTruthy();
    fireEvent.change(inCard(custom).getByLabelText("接入模式"), { target: { value: "http_polling" } });
    expect(inCard(custom).queryByLabelText("WebSocket 地址")).toBeNull();
    expect(value("轮询间隔（秒）")).toBe("5");
    const poll = inCard(custom).getByLabelText("轮询间隔（秒）");
    expect([poll.getAttribute("min"), poll.getAttribute("max")]).toEqual(["1", "300"]);
    expect(inCard(custom).getByLabelText("拉取消息 URL (GET)")).toBeTruthy();
    expect(inCard(custom).getByLabelText("回复消息 URL (POST)")).toBeTruthy();
    fireEvent.change(inCard(custom).getByLabelText("接入模式"), { target: { value: "http_webhook" } });
    const port = inCard(custom).getByLabelText("本地监听端口");
    expect([port.getAttribute("min"), port.getAttribute("max")]).toEqual(["1024", "65535"]);
    const help = inCard(custom).getByLabelText("接入说明");
    expect(within(help).getByText("POST http://127.0.0.1:9800/webhook")).toBeTruthy();
    fireEvent.change(port, { target: { value: "" } });
    expect(within(help).getByText("POST http://127.0.0.1:9800/webhook")).toBeTruthy();
    fireEvent.change(port, { target: { value: "18080" } });
    expect(within(help).getByText("POST http://127.0.0.1:18080/webhook")).toBeTruthy();
    fireEvent.change(inCard(custom).getByLabelText("认证 Header"), { target: { value: "Bearer k" } });
    expect(within(help).getByText("POST http://0.0.0.0:18080/webhook")).toBeTruthy();
  });

  it("shows the address the running webhook listens on, read from its status", async () => {
    const back = channelsBackend();
    back.s.custom = { name: "hook", mode: "http_webhook", webhook_port: 9801 };
    back.s.customStatus = { ...back.s.customStatus, connected: true, name: "hook", mode: "HTTP Webhook",
      webhook_address: "http://0.0.0.0:9801/webhook" };
    await openCustom(back);
    const help = () => inCard(custom).getByLabelText("接入说明");
    expect(within(help()).getByText("POST http://0.0.0.0:9801/webhook")).toBeTruthy();
    fireEvent.change(inCard(custom).getByLabelText("本地监听端口"), { target: { value: "9900" } });
    expect(within(help()).getByText("POST http://0.0.0.0:9801/webhook")).toBeTruthy();
    click(custom, "⏹ 停止");
    await tick();
    expect(within(help()).getByText("POST http://127.0.0.1:9900/webhook")).toBeTruthy();
  });

  it("starts with the whole form, shows the answer and the running figures, and stops", async () => {
    const back = channelsBackend();
    back.s.custom = { name: "内部系统", mode: "http_webhook", webhook_port: 9801, auth_header: "abcd...wxyz", reply_field: null };
    const { bridge } = await openCustom(back);
    expect(value("本地监听端口")).toBe("9801");
    click(custom, "🚀 启动通道");
    await tick();
    expect(bridge.argsOf("start_custom_channel")).toEqual([{ config: {
      name: "内部系统", mode: "http_webhook", ws_url: "", poll_url: "", reply_url: "", poll_interval_secs: 5,
      webhook_port: 9801, auth_header: "abcd...wxyz", message_field: "message", user_id_field: "user_id", reply_field: "reply",
    } }]);
    expect(inCard(custom).getByRole("status").textContent).toBe("自定义通道已启动: 内部系统 (HTTP Webhook)");
    expect(inCard(custom).getByText("📡 监听端口: 9800")).toBeTruthy();
    expect(inCard(custom).getByText("HTTP Webhook")).toBeTruthy();
    expect(screen.getByRole("tab", { name: /自定义通道/ }).querySelector(".channel-dot")).toBeTruthy();
    click(custom, "⏹ 停止");
    await tick();
    expect(inCard(custom).getByRole("status").textContent).toBe("自定义通道已停止");
    expect(screen.getByRole("tab", { name: /自定义通道/ }).querySelector(".channel-dot")).toBeNull();
  });

  it.each([
    ["a refused start", "🚀 启动通道", { start_custom_channel: () => { throw "missing field `mode`"; } }, "❌ 启动失败: missing field `mode`"],
    ["a bad port", "🚀 启动通道", {}, "监听端口须为 1024 到 65535 之间的整数"],
  ])("%s shows its error and starts nothing", async (what, button, over, text) => {
    const back = channelsBackend(over);
    back.s.custom = { name: "x", mode: "http_webhook", webhook_port: what === "a bad port" ? null : 9800 };
    const { bridge } = await openCustom(back);
    if (what === "a bad port") fireEvent.change(inCard(custom).getByLabelText("本地监听端口"), { target: { value: "99999" } });
    click(custom, button);
    await tick();
    expect(inCard(custom).getByRole("alert").textContent).toBe(text);
    expect(back.s.customStatus.connected).toBe(false);
    if (what === "a bad port") expect(bridge.argsOf("start_custom_channel")).toEqual([]);
  });

  it.each(["🗑️ 清除配置", "🗑️ 清除"])("%s resets the form only", async (button) => {
    const back = channelsBackend();
    back.s.custom = { name: "内部系统", mode: "http_polling", poll_url: "https://x.test/poll" };
    const { bridge } = await openCustom(back);
    const calls = bridge.calls.length;
    click(custom, button);
    expect(value("通道名称")).toBe("自定义通道");
    expect(inCard(custom).getByLabelText("WebSocket 地址")).toBeTruthy();
    expect(inCard(custom).getByRole("status").textContent).toBe("配置已清除");
    expect(bridge.calls.length).toBe(calls);
  });
});

describe("the guides", () => {
  it("link the consoles as ordinary links", async () => {
    await openPage(channelsBackend());
    click("🔵 飞书通道", "⚙️ 手动配置");
    click("🔷 钉钉通道", "⚙️ 手动配置");
    expect(inCard("🔵 飞书通道").getByText("📋 飞书接入步骤")).toBeTruthy();
    expect(inCard("🔵 飞书通道").getByRole("link").getAttribute("href")).toBe(FEISHU_CONSOLE);
    expect(inCard("🔷 钉钉通道").getByText("📋 钉钉接入步骤")).toBeTruthy();
    expect(inCard("🔷 钉钉通道").getByRole("link").getAttribute("href")).toBe(DINGTALK_CONSOLE);
  });
});

describe("the chat page's platform tabs", () => {
  async function openChat(handlers: Record<string, Handler>) {
    const bridge = installBridge(handlers);
    const session = new ChatSession();
    await act(() => session.load());
    const view = render(<ChatPage session={session} channels={{ feishu: true, dingtalk: true }} />);
    await tick();
    return { bridge, ...view };
  }
  const tabNames = () => screen.queryAllByRole("tab").map((t) => t.textContent);

  it("polls both statuses every 5 s: a live channel gets a tab, one that is not live loses it", async () => {
    const back = channelsBackend();
    back.s.feishu = platformStatus({ connected: true, ws_connected: true, bot_name: "<b>飞书助手</b>" });
    back.s.dingtalk = platformStatus({ connected: true, ws_connected: false });
    const { bridge, unmount } = await openChat(back.handlers);
    expect(tabNames()).toEqual(["对话", "🔵 <b>飞书助手</b>"]);
    expect(screen.getByRole("tab", { name: "🔵 <b>飞书助手</b>" }).getAttribute("aria-selected")).toBe("true");

    back.s.dingtalk = platformStatus({ connected: true, ws_connected: true, bot_name: null });
    await tick(4999);
    expect(tabNames()).toHaveLength(2);
    await tick(1);
    expect(tabNames()).toEqual(["对话", "🔵 <b>飞书助手</b>", "🔷 钉钉"]);

    back.s.dingtalk = platformStatus({ connected: true, ws_connected: true, bot_name: "SorvaneBot" });
    back.s.feishu = platformStatus({ connected: false, ws_connected: false });
    await tick(5000);
    expect(tabNames()).toEqual(["对话", "🔷 SorvaneBot"]);
    expect(JSON.parse(localStorage.getItem(SESSIONS_KEY)!).map((t: { id: string }) => t.id)).toEqual(["default", "dingtalk_channel"]);

    const polls = bridge.calls.filter((c) => c.name === "get_feishu_status").length;
    unmount();
    await tick(20_000);
    expect(bridge.calls.filter((c) => c.name === "get_feishu_status").length).toBe(polls);
  });

  it("opens and closes the tabs on the channels' events", async () => {
    await openChat(channelsBackend().handlers);
    expect(tabNames()).toEqual([]);
    act(() => bus.emit("dingtalk:connected"));
    expect(tabNames()).toEqual(["对话", "🔷 钉钉"]);
    act(() => bus.emit("dingtalk:disconnected"));
    expect(tabNames()).toEqual([]);
    expect(screen.getByLabelText("消息")).toBeTruthy();
  });

  it("rereads a shown tab's history every 3 s, only while it is shown", async () => {
    const back = channelsBackend();
    back.s.feishu = platformStatus({ connected: true, ws_connected: true });
    const history = [
      { id: 2, session_id: "feishu_channel", role: "assistant", content: "回答", created_at: "2026-01-01T00:00:02Z" },
      { id: 1, session_id: "feishu_channel", role: "user", content: '<!--GALLERY:["data:image/png;base64,AA"]-->看图', created_at: "2026-01-01T00:00:01Z" },
    ];
    const { bridge, unmount } = await openChat({
      ...back.handlers,
      get_chat_messages: (a) => (a.sessionId === "feishu_channel" ? history : []),
    });
    const reads = () => bridge.argsOf("get_chat_messages").filter((a) => a.sessionId === "feishu_channel");
    expect(reads()).toEqual([{ sessionId: "feishu_channel", limit: 100 }]);
    expect([...document.querySelectorAll(".messages .msg")].map((m) => m.textContent)).toEqual(["看图", "回答"]);
    expect(document.querySelector(".messages img")!.getAttribute("src")).toBe("data:image/png;base64,AA");

    history.push({ id: 3, session_id: "feishu_channel", role: "user", content: "新消息", created_at: "2026-01-01T00:00:03Z" });
    await tick(3000);
    expect(reads()).toHaveLength(2);
    expect(screen.getByText("新消息")).toBeTruthy();

    fireEvent.click(screen.getByRole("tab", { name: "对话" }));
    await tick(9000);
    expect(reads()).toHaveLength(2);
    fireEvent.click(screen.getByRole("tab", { name: "🔵 飞书" }));
    await tick();
    expect(reads()).toHaveLength(3);
    unmount();
    await tick(9000);
    expect(reads()).toHaveLength(3);
  });
});

describe("the frame", () => {
  it("lists 消息接入 when its commands answer and reaches the WeChat page from the WeChat card", async () => {
    installBridge(fullBackend());
    const first = render(<App />);
    await tick();
    expect(screen.queryByRole("button", { name: /消息接入/ })).toBeNull();
    first.unmount();

    const back = channelsBackend({
      check_wechat_login: () => { throw "Account not found"; },
      get_wechat_account_status: () => null, send_to_wechat_account: () => null, add_channel: () => 1,
      delete_channel: () => null, add_log: () => null, chat_with_ai: () => "", read_media_file: () => "",
    });
    installBridge(back.handlers);
    render(<App />);
    await tick();
    // The WeChat page is reached from its card, not from the sidebar.
    expect(screen.queryByRole("button", { name: /微信/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /消息接入/ }));
    await tick();
    expect(screen.getByRole("heading", { name: "📡 消息接入" })).toBeTruthy();
    click("💬 微信通道", "🔐 扫码登录");
    await tick();
    expect(screen.getByText("扫码登录")).toBeTruthy();
    // The sidebar still marks the channels page.
    expect(screen.getByRole("button", { name: /消息接入/ }).className).toContain("active");
  });
});
