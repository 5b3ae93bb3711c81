import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "../App";
import { bus } from "../bus";
import { ChatMessage, StoredChatMessage } from "../chat/api";
import { ChatTabs, PENDING_LOGIN_KEY, SESSIONS_KEY, WECHAT_SESSION_KEY } from "../chat/tabs";
import { WechatMessage, WechatStatus } from "../wechat/api";
import {
  AI_DISABLED_ANSWER, aiFailedAnswer, CONTEXT_WINDOW, LOOP_TIMING, REMEMBERED_MAX, WechatLoop,
} from "../wechat/loop";
import { chunkText, flattenMarkdown, quoteQuestion, replyChunks } from "../wechat/reply";
import { WechatPage } from "../wechat/WechatPage";
import { fullBackend, installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

function status(over: Partial<WechatStatus> = {}): WechatStatus {
  return { account_id: "wechat_default", nickname: null, running: false, logged_in: false, qr_code: null, error: null, ...over };
}

function message(content: string, over: Partial<WechatMessage> = {}): WechatMessage {
  return { id: "msg_wechat_default_1", account_id: "wechat_default", content, is_self: true, timestamp: 0, images: null, ...over };
}

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

describe("flattening an answer for WeChat", () => {
  it.each([
    ["a table with a wide column, padded by display width",
      "| a | 名字 |\n|---|---|\n| 1 | 2 |\n\n结束", "a  名字\n───────\n1  2   \n\n结束"],
    ["a separator with colons", "| 左 | 右 |\n|:--|--:|\n| x | y |\n", "左  右\n──────\nx   y"],
    ["missing cells count as empty, extra ones go", "| a | b |\n|-|-|\n| 1 |\n| 1 | 2 | 3 |\n",
      "a  b\n────\n1   \n1  2"],
    ["a table right before the next line keeps its line break", "| a | b |\n|---|---|\n| 1 | 2 |\n后文",
      "a  b\n────\n1  2\n后文"],
    ["a one-line table stays", "| a | b |", "| a | b |"],
    ["rows without a separator stay", "| a |\n| b |\n", "| a |\n| b |"],
    ["a fence with a word", "前\n```js\nconst a = 1;\n```\n后", "前\nconst a = 1;\n\n后"],
    ["a fence without a word", "```\nx *y*\n```", "x y"],
    ["headings of one to four #", "# 一\n#### 四\n##### 五级", "【一】\n【四】\n##### 五级"],
    ["a # without blanks is text", "#标签", "#标签"],
    ["bold, italic and code lose their marks", "**粗** 和 *斜* 和 `码`", "粗 和 斜 和 码"],
    ["list items", "- 甲\n- 乙\n-丙", "• 甲\n• 乙\n-丙"],
    ["runs of blank lines", "a\n\n\n\nb\n\n\n", "a\n\nb"],
    ["markup stays text", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"],
  ])("%s", (_, answer, expected) => {
    expect(flattenMarkdown(answer)).toBe(expected);
  });
});

describe("chunking a reply", () => {
  const a = (n: number) => "a".repeat(n);
  const b = (n: number) => "b".repeat(n);
  it.each([
    ["short text is one piece", "短", ["短"]],
    ["3,100 characters without breaks", a(3100), [a(1500), "【续2】" + a(1500), "【续3】" + a(100)]],
    ["a paragraph break beyond the half", a(1000) + "\n\n" + b(1000), [a(1000), "【续2】" + b(1000)]],
    ["a paragraph break before the half gives way to a line break after it",
      a(600) + "\n\n" + a(400) + "\n" + b(1000), [a(600) + "\n\n" + a(400), "【续2】" + b(1000)]],
    ["a line break beyond the half", a(1000) + "\n" + b(1000), [a(1000), "【续2】" + b(1000)]],
    ["just after a full stop beyond the half", a(999) + "。" + b(1000), [a(999) + "。", "【续2】" + b(1000)]],
    ["no break beyond the half cuts at the limit", a(700) + "\n\n" + b(2000),
      [a(700) + "\n\n" + b(798), "【续2】" + b(1202)]],
    ["an astral character counts two units", "😀".repeat(800), ["😀".repeat(750), "【续2】" + "😀".repeat(50)]],
    ["an astral character is never split", a(1499) + "😀" + b(100), [a(1499), "【续2】😀" + b(100)]],
  ])("%s", (_, text, expected) => {
    expect(chunkText(text)).toEqual(expected);
  });

  it("quotes the question whole up to 20 characters", () => {
    const twenty = "一二三四五六七八九十".repeat(2);
    expect(quoteQuestion(twenty)).toBe(twenty);
    expect(quoteQuestion(twenty + "甲乙丙丁戊")).toBe(twenty + "...");
    expect(replyChunks(twenty + "甲乙丙丁戊", "**好**")).toEqual(["【Bot】回复「" + twenty + "...」：\n好"]);
  });
});

// A WeChat back end for the loop: a logged-in default account whose polls
// answer the scripted batches in turn.
function loopBackend(batches: WechatMessage[][], over: Record<string, Handler> = {}) {
  let stored = 0;
  return fullBackend({
    get_wechat_status: () => status({ running: true, logged_in: true, nickname: "小明" }),
    poll_wechat_messages: () => batches.shift() ?? [],
    get_wechat_account_status: (a) => status({ account_id: a.accountId as string, nickname: "小明" }),
    send_chat_message: (a) => ({ id: ++stored, session_id: a.sessionId, role: a.role, content: a.content, created_at: "" }),
    chat_with_ai: (a) => "答：" + (a.messages as ChatMessage[]).slice(-1)[0]!.content,
    send_to_wechat_account: () => null,
    read_media_file: (a) => "data:image/png;base64,READ(" + a.path + ")",
    ...over,
  });
}

const withMode = (mode: string) => ({
  get_ai_config: () => ({ ...(fullBackend().get_ai_config({}) as object), memory_mode: mode }),
});

const loops: WechatLoop[] = [];
afterEach(() => {
  for (const l of loops.splice(0)) l.dispose();
});

async function mountLoop() {
  const tabs = new ChatTabs();
  const loop = new WechatLoop(tabs);
  loops.push(loop);
  await loop.mount();
  return { tabs, loop };
}

// Runs the poll clock forward, letting every answer and pause finish.
const tick = (ms: number = LOOP_TIMING.pollMs) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("the WeChat loop", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("stores a message, answers it and types the reply back in pieces", async () => {
    const long = "第一段。".repeat(300) + "\n\n" + "第二段。".repeat(200);
    const bridge = installBridge(loopBackend(
      [[message("【Bot】回复「旧」：\n旧"), message("【续2】旧"), message("你好", { images: ["media/wechat/a.png"] })]],
      { chat_with_ai: () => "## 标题\n" + long },
    ));
    await mountLoop();
    await tick();
    await tick(5000);
    // The loop's own echoes are neither stored nor answered.
    expect(bridge.argsOf("send_chat_message")).toEqual([
      { sessionId: "wechat_channel", role: "user", content: '<!--GALLERY:["media/wechat/a.png"]-->[小明] 你好' },
      { sessionId: "wechat_channel", role: "assistant", content: "## 标题\n" + long },
    ]);
    const sent = bridge.argsOf("send_to_wechat_account");
    expect(sent.map((s) => s.accountId)).toEqual(["wechat_default", "wechat_default"]);
    expect(sent[0].message).toBe("【Bot】回复「你好」：\n【标题】\n" + "第一段。".repeat(300));
    expect(sent[1].message).toBe("【续2】" + "第二段。".repeat(200));
    // The stored image goes to the model as a data URL on the new message.
    expect(bridge.argsOf("chat_with_ai")[0].messages).toEqual([
      { role: "user", content: "你好", images: ["data:image/png;base64,READ(media/wechat/a.png)"] },
    ]);
  });

  it("pauses 500 ms between pieces and 300 ms between messages", async () => {
    const bridge = installBridge(loopBackend([[message("一"), message("二")]], { chat_with_ai: () => "x".repeat(2000) }));
    await mountLoop();
    await tick(LOOP_TIMING.pollMs);
    const sends = () => bridge.argsOf("send_to_wechat_account").length;
    expect(sends()).toBe(1);
    await tick(499);
    expect(sends()).toBe(1);
    await tick(1);
    expect(sends()).toBe(2);
    await tick(299);
    expect(bridge.argsOf("chat_with_ai")).toHaveLength(1);
    await tick(1);
    expect(bridge.argsOf("chat_with_ai")).toHaveLength(2);
  });

  it.each([
    ["AI 未启用", AI_DISABLED_ANSWER],
    ["AI 未配置 API Key", AI_DISABLED_ANSWER],
    ["网络超时", aiFailedAnswer("网络超时")],
  ])("answers a model failure %s with its fixed text, stored and sent", async (error, answer) => {
    const bridge = installBridge(loopBackend([[message("在吗")]], { chat_with_ai: () => { throw error; } }));
    await mountLoop();
    await tick();
    expect(bridge.argsOf("send_chat_message")[1].content).toBe(answer);
    expect(bridge.argsOf("send_to_wechat_account")[0].message).toBe("【Bot】回复「在吗」：\n" + answer);
  });

  it("answers one message at a time, also when cycles overlap", async () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    const firstPoll = deferred<WechatMessage[]>();
    const polls: (() => unknown)[] = [() => firstPoll.promise, () => [message("二"), message("三")]];
    const bridge = installBridge(loopBackend([], {
      poll_wechat_messages: () => polls.shift()?.() ?? [],
      chat_with_ai: () => { const d = deferred<string>(); answers.push(d); return d.promise; },
    }));
    await mountLoop();
    await tick();          // the first poll hangs
    await tick();          // the second one answers two messages
    expect(answers).toHaveLength(1);
    firstPoll.resolve([message("一")]);
    await tick(0);
    // The late first poll joins the queue; still one answer in flight.
    expect(answers).toHaveLength(1);
    for (let i = 0; i < 3; i++) {
      answers[i].resolve("好" + i);
      await tick(LOOP_TIMING.entryPauseMs);
      await tick(0);
    }
    expect(answers).toHaveLength(3);
    const asked = bridge.argsOf("chat_with_ai").map((a) => (a.messages as ChatMessage[]).slice(-1)[0]!.content);
    expect(asked).toEqual(["二", "三", "一"]);
    expect(bridge.argsOf("send_to_wechat_account")).toHaveLength(3);
  });

  it("goes on with the next message when a step fails", async () => {
    let storeCalls = 0;
    const bridge = installBridge(loopBackend([[message("一"), message("二"), message("三")]], {
      send_chat_message: (a) => {
        if (++storeCalls === 1) throw "database is locked";
        return { id: storeCalls, session_id: a.sessionId, role: a.role, content: a.content, created_at: "" };
      },
      send_to_wechat_account: (a) => { if ((a.message as string).includes("「二」")) throw "Input element not found"; return null; },
    }));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mountLoop();
    await tick(5000);
    // "一" could not be stored and is not answered; "二" fails to send; "三" goes through.
    expect(bridge.argsOf("chat_with_ai").map((a) => (a.messages as ChatMessage[]).slice(-1)[0]!.content)).toEqual(["二", "三"]);
    expect(bridge.argsOf("send_to_wechat_account").map((a) => a.message)).toEqual([
      "【Bot】回复「二」：\n答：二", "【Bot】回复「三」：\n答：三",
    ]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it("keeps a second answer for a busy account from starting", async () => {
    const gate = deferred<string>();
    const bridge = installBridge(loopBackend([], {
      chat_with_ai: (a) => ((a.messages as ChatMessage[]).slice(-1)[0]!.content === "一" ? gate.promise : "好"),
    }));
    const { loop } = await mountLoop();
    const first = loop.answer({ content: "一", accountId: "wechat_default" });
    await tick(0);
    await loop.answer({ content: "二", accountId: "wechat_default" });
    await loop.answer({ content: "三", accountId: "wechat_other" });
    expect(bridge.argsOf("chat_with_ai").map((a) => (a.messages as ChatMessage[]).slice(-1)[0]!.content)).toEqual(["一", "三"]);
    gate.resolve("好");
    await first;
    await loop.answer({ content: "四", accountId: "wechat_default" });
    expect(bridge.argsOf("chat_with_ai")).toHaveLength(3);
  });

  it("stops polling when the page goes", async () => {
    const bridge = installBridge(loopBackend([]));
    const listeners = bus.listenerCount("wechat:logged_in");
    const { loop } = await mountLoop();
    expect(bus.listenerCount("wechat:logged_in")).toBe(listeners + 1);
    await tick();
    const polls = () => bridge.calls.filter((c) => c.name === "poll_wechat_messages").length;
    expect(polls()).toBe(1);
    loop.dispose();
    await tick(10_000);
    expect(polls()).toBe(1);
    expect(bus.listenerCount("wechat:logged_in")).toBe(listeners);
  });
});

describe("what the model sees", () => {
  beforeEach(() => localStorage.clear());

  const lastAsked = (bridge: ReturnType<typeof installBridge>) =>
    bridge.argsOf("chat_with_ai").slice(-1)[0]!.messages as ChatMessage[];

  it("mode none: the new message alone", async () => {
    const bridge = installBridge(loopBackend([], withMode("none")));
    const { loop } = await mountLoop();
    await loop.answer({ content: "一", accountId: "a" });
    await loop.answer({ content: "二", accountId: "a" });
    expect(lastAsked(bridge)).toEqual([{ role: "user", content: "二" }]);
  });

  it("mode temporary: the account's last 20 exchanges, at most 50 kept", async () => {
    const bridge = installBridge(loopBackend([], withMode("temporary")));
    const { loop } = await mountLoop();
    await loop.answer({ content: "别人", accountId: "b" });
    for (let i = 1; i <= 30; i++) await loop.answer({ content: "问" + i, accountId: "a" });
    const asked = lastAsked(bridge);
    expect(asked).toHaveLength(CONTEXT_WINDOW);
    expect(asked.slice(-1)[0]).toEqual({ role: "user", content: "问30" });
    expect(asked.slice(0, 2)).toEqual([{ role: "assistant", content: "答：问20" }, { role: "user", content: "问21" }]);
    const kept = loop.rememberedOf("a");
    expect(kept).toHaveLength(REMEMBERED_MAX);
    expect(kept[0]).toEqual({ role: "user", content: "问6" });
    expect(loop.rememberedOf("b")).toHaveLength(2);
  });

  it("mode persistent: the last 20 stored messages, markers removed, the new one not twice", async () => {
    const history: StoredChatMessage[] = [
      { id: 7, session_id: "wechat_channel", role: "user", content: "[小明] 早", created_at: "" },
      { id: 8, session_id: "wechat_channel", role: "assistant", content: "早上好", created_at: "" },
      { id: 9, session_id: "wechat_channel", role: "user", content: '<!--GALLERY:["data:image/png;base64,AA"]-->[小明] 看图', created_at: "" },
    ];
    const bridge = installBridge(loopBackend([], { ...withMode("persistent"), get_chat_messages: () => history }));
    const { loop } = await mountLoop();
    await loop.answer({ content: "看图", accountId: "a", nickname: "小明", images: ["data:image/png;base64,AA", "media/wechat/b.png"] }, 9);
    expect(bridge.argsOf("get_chat_messages").slice(-1)[0]).toEqual({ sessionId: "wechat_channel", limit: 20 });
    expect(lastAsked(bridge)).toEqual([
      { role: "user", content: "[小明] 早" },
      { role: "assistant", content: "早上好" },
      { role: "user", content: "[小明] 看图", images: ["data:image/png;base64,AA", "data:image/png;base64,READ(media/wechat/b.png)"] },
    ]);
    // When the stored window does not end with it, the new message is added.
    await loop.answer({ content: "再问", accountId: "a" }, 10);
    expect(lastAsked(bridge).slice(-1)[0]).toEqual({ role: "user", content: "再问" });
    expect(lastAsked(bridge)).toHaveLength(4);
  });

  it("an image that cannot be read is left out, the message is still answered", async () => {
    const bridge = installBridge(loopBackend([], { ...withMode("none"), read_media_file: () => { throw "文件不存在"; } }));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { loop } = await mountLoop();
    await loop.answer({ content: "[图片]", accountId: "a", images: ["media/wechat/gone.png"] });
    expect(lastAsked(bridge)).toEqual([{ role: "user", content: "[图片]" }]);
    expect(bridge.argsOf("send_to_wechat_account")).toHaveLength(1);
    errors.mockRestore();
  });
});

describe("the WeChat tab", () => {
  beforeEach(() => localStorage.clear());

  const names = (tabs: ChatTabs) => tabs.getState().sessions.map((t) => t.name);

  it.each([
    ["a pending log-in names the tab", "小明", status({ running: true, logged_in: true }), ["对话", "💬 小明"]],
    ["a logged-in session", null, status({ running: true, logged_in: true, nickname: "阿强" }), ["对话", "💬 阿强"]],
    // Without a nickname an existing tab keeps its name.
    ["a logged-in session without a nickname", null, status({ running: true, logged_in: true }), ["对话", "💬 旧"]],
    ["no session closes a tab left from an earlier run", null, status(), ["对话"]],
  ])("on mount: %s", async (_, pending, s, expected) => {
    if (pending) localStorage.setItem(PENDING_LOGIN_KEY, pending);
    else localStorage.setItem(SESSIONS_KEY, JSON.stringify([{ id: "wechat_channel", name: "💬 旧", type: "wechat", createdAt: 1 }]));
    installBridge(loopBackend([], { get_wechat_status: () => s }));
    const { tabs, loop } = await mountLoop();
    expect(localStorage.getItem(PENDING_LOGIN_KEY)).toBeNull();
    expect(names(tabs)).toEqual(expected);
    const live = expected.length > 1;
    expect(loop.activeSession).toBe(live ? "wechat_channel" : null);
    expect(localStorage.getItem(WECHAT_SESSION_KEY)).toBe(live ? "wechat_channel" : null);
  });

  it("opens on the log-in event, shows it, renames it and closes on the log-out event", async () => {
    installBridge(loopBackend([], { get_wechat_status: () => status() }));
    const { tabs, loop } = await mountLoop();
    act(() => bus.emit("wechat:logged_in", ""));
    expect(tabs.displayedTab().name).toBe("💬 微信");
    act(() => bus.emit("wechat:logged_in", "小明"));
    expect(tabs.displayedTab().name).toBe("💬 小明");
    expect(JSON.parse(localStorage.getItem(SESSIONS_KEY)!).map((t: { id: string }) => t.id)).toEqual(["default", "wechat_channel"]);
    act(() => bus.emit("wechat:logged_in", "小明二号"));
    expect(names(tabs)).toEqual(["对话", "💬 小明二号"]);
    act(() => bus.emit("wechat:logged_out"));
    expect(names(tabs)).toEqual(["对话"]);
    expect(tabs.displayedTab().id).toBe("default");
    expect(localStorage.getItem(WECHAT_SESSION_KEY)).toBeNull();
    loop.dispose();
  });
});

// The WeChat page's commands over a default account the test logs in.
function pageBackend(over: Record<string, Handler> = {}) {
  const rows: { id: number; name: string; channel_type: string; status: string }[] = [];
  let state = status();
  const api = {
    rows,
    login(nickname: string | null) { state = { ...state, logged_in: true, nickname, qr_code: null }; },
    handlers: fullBackend({
      get_channels: () => rows.map((r) => ({ ...r, config: null, description: null, created_at: "", updated_at: "" })),
      add_channel: (a) => {
        const input = a.input as { name: string; channel_type: string };
        rows.push({ id: rows.length + 1, name: input.name, channel_type: input.channel_type, status: "inactive" });
        return rows.length;
      },
      update_channel_status: (a) => { rows.find((r) => r.id === a.id)!.status = a.status as string; return null; },
      delete_channel: (a) => { rows.splice(rows.findIndex((r) => r.id === a.id), 1); return null; },
      add_log: () => null,
      start_wechat_login: () => (state = status({ running: true, qr_code: "data:image/png;base64,QR" })),
      check_wechat_login: () => { if (!state.running) throw "Account not found"; return state; },
      get_wechat_status: () => state,
      stop_wechat: () => { state = status(); return null; },
      ...over,
    }),
  };
  return api;
}

describe("the WeChat page", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("logs in: a channel row, the progress, the QR code, then the log-in is handed to the chat page", async () => {
    const back = pageBackend();
    const bridge = installBridge(back.handlers);
    const heard: string[] = [];
    const off = bus.on("wechat:logged_in", (n) => heard.push(n));
    render(<WechatPage />);
    await tick(0);
    expect(bridge.calls.map((c) => c.name)).toEqual(["get_channels", "check_wechat_login"]);

    fireEvent.click(screen.getByText("扫码登录"));
    await tick(0);
    expect(bridge.argsOf("add_channel")).toEqual([{ input: {
      name: "我的微信", channel_type: "wechat", description: "微信消息通道，扫码登录后可接收和回复消息", config: null,
    } }]);
    expect(screen.getByRole("status").textContent).toBe("正在启动浏览器...");
    await tick(100);
    expect(screen.getByRole("status").textContent).toBe("正在获取二维码...");
    expect(screen.getByAltText("微信登录二维码").getAttribute("src")).toBe("data:image/png;base64,QR");

    const checks = () => bridge.calls.filter((c) => c.name === "check_wechat_login").length;
    await tick(1500);
    expect(checks()).toBe(2);
    back.login("<b>小明</b>");
    await tick(1500);
    expect(back.rows[0].status).toBe("active");
    expect(bridge.argsOf("add_log")).toEqual([{ level: "info", source: "wechat", message: '微信通道 "我的微信" 已登录成功' }]);
    expect(localStorage.getItem(PENDING_LOGIN_KEY)).toBe("<b>小明</b>");
    expect(heard).toEqual(["<b>小明</b>"]);
    expect(screen.getByText("已登录：<b>小明</b>")).toBeTruthy();
    // The watch has stopped.
    await tick(6000);
    expect(checks()).toBe(3);
    off();
  });

  it("waits for a slow check before the next, so a log-in is reported once", async () => {
    const pending: ReturnType<typeof deferred<WechatStatus>>[] = [];
    const back = pageBackend();
    const bridge = installBridge({
      ...back.handlers,
      check_wechat_login: () => {
        if (pending.length === 0 && !back.rows.length) throw "Account not found";
        const d = deferred<WechatStatus>();
        pending.push(d);
        return d.promise;
      },
    });
    const heard = vi.fn();
    const off = bus.on("wechat:logged_in", heard);
    render(<WechatPage />);
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);
    await tick(1500 * 4);
    expect(pending).toHaveLength(1);
    pending[0].resolve(status({ running: true, logged_in: true, nickname: "小明" }));
    await tick(1500);
    expect(pending).toHaveLength(1);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(bridge.argsOf("add_log")).toHaveLength(1);
    off();
  });

  it("shows the QR placeholder until the code is read", async () => {
    let started = false;
    installBridge(pageBackend({
      start_wechat_login: () => { started = true; return status({ running: true }); },
      check_wechat_login: () => { if (!started) throw "Account not found"; return status({ running: true }); },
    }).handlers);
    render(<WechatPage />);
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);
    expect(screen.getByText("二维码加载中...")).toBeTruthy();
  });

  it("shows a failed start with a retry", async () => {
    let starts = 0;
    const bridge = installBridge(pageBackend({
      start_wechat_login: () => { if (++starts === 1) throw "Failed to launch browser: no chrome"; return status({ running: true }); },
    }).handlers);
    render(<WechatPage />);
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);
    expect(within(screen.getByRole("alert")).getByText("Failed to launch browser: no chrome")).toBeTruthy();
    fireEvent.click(screen.getByText("重试"));
    await tick(100);
    expect(screen.queryByRole("alert")).toBeNull();
    // The row exists now and is not added twice.
    expect(bridge.argsOf("add_channel")).toHaveLength(1);
  });

  it.each([
    ["断开连接", "确定要断开微信连接吗？", "inactive"],
    ["🗑️ 清除配置", "确定要清除微信配置吗？", null],
  ])("%s asks first, stops WeChat and reports the log-out", async (button, question, rowAfter) => {
    const back = pageBackend();
    const bridge = installBridge(back.handlers);
    const out = vi.fn();
    const off = bus.on("wechat:logged_out", out);
    render(<WechatPage />);
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);

    fireEvent.click(screen.getByText(button));
    expect(screen.getByRole("dialog", { name: "确认" }).textContent).toContain(question);
    fireEvent.click(screen.getByText("取消"));
    expect(bridge.calls.filter((c) => c.name === "stop_wechat")).toHaveLength(0);

    fireEvent.click(screen.getByText(button));
    fireEvent.click(screen.getByText("确定"));
    await tick(0);
    expect(bridge.calls.filter((c) => c.name === "stop_wechat")).toHaveLength(1);
    expect(back.rows[0]?.status ?? null).toBe(rowAfter);
    expect(out).toHaveBeenCalledTimes(1);
    expect(screen.getByText("扫码登录")).toBeTruthy();
    // The log-in watch ended with it.
    const checks = bridge.calls.filter((c) => c.name === "check_wechat_login").length;
    await tick(5000);
    expect(bridge.calls.filter((c) => c.name === "check_wechat_login").length).toBe(checks);
    off();
  });

  it("stops the log-in watch when the page goes", async () => {
    const bridge = installBridge(pageBackend().handlers);
    const { unmount } = render(<WechatPage />);
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);
    unmount();
    const checks = bridge.calls.filter((c) => c.name === "check_wechat_login").length;
    await tick(5000);
    expect(bridge.calls.filter((c) => c.name === "check_wechat_login").length).toBe(checks);
  });
});

describe("the frame", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("lists 微信 without the channels page, and a log-in switches to the chat page with its tab", async () => {
    const back = pageBackend({
      get_wechat_account_status: () => status(),
      send_to_wechat_account: () => null,
      chat_with_ai: () => "",
      read_media_file: () => "",
      poll_wechat_messages: () => [],
    });
    installBridge(back.handlers);
    render(<App />);
    await tick(0);
    fireEvent.click(screen.getByRole("button", { name: /微信/ }));
    await tick(0);
    fireEvent.click(screen.getByText("扫码登录"));
    await tick(100);
    back.login("小明");
    // The page's own log-in watch sees the log-in and hands it over.
    await tick(1500);
    const tab = screen.getByRole("tab", { name: "💬 小明" });
    expect(tab.getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("heading", { name: "💬 小明" })).toBeTruthy();
  });
});
