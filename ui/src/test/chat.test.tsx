import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ChatMessage } from "../chat/api";
import { ChatChannels, ChatPage } from "../chat/ChatPage";
import { readGallery, withGallery } from "../chat/gallery";
import { ChatSession, makeTaskId, messagesToSend } from "../chat/session";
import { ChatTabs, readSessions, SESSIONS_KEY } from "../chat/tabs";
import { fullBackend, installBridge } from "./fakeBridge";

const stored = [
  { id: 1, session_id: "default", role: "user", content: "你好", created_at: "2024-01-01T00:00:00+00:00" },
  { id: 2, session_id: "default", role: "assistant", content: "你好！有什么可以帮你？", created_at: "2024-01-01T00:00:01+00:00" },
];

async function openChat(channels?: ChatChannels) {
  const session = new ChatSession();
  await act(() => session.load());
  render(<ChatPage session={session} channels={channels} />);
  return session;
}

async function send(text: string) {
  fireEvent.change(screen.getByLabelText("消息"), { target: { value: text } });
  fireEvent.keyDown(screen.getByLabelText("消息"), { key: "Enter" });
}

function step(taskId: string, name: string, extra: Record<string, unknown> = {}) {
  return { task_id: taskId, step_type: "thinking", name, status: "running", input: null, output: null, duration_ms: null, ...extra };
}

describe("task ids", () => {
  it("are task_, the milliseconds and random characters", () => {
    const a = makeTaskId(1700000000123), b = makeTaskId(1700000000123);
    expect(a).toMatch(/^task_1700000000123[a-z0-9]{8}$/);
    expect(a).not.toBe(b);
  });
});

describe("memory mode", () => {
  const earlier: ChatMessage[] = [{ role: "user", content: "a" }, { role: "assistant", content: "b" }];
  const next: ChatMessage = { role: "user", content: "c" };
  it.each([
    ["none", [next]],
    ["temporary", [...earlier, next]],
    ["persistent", [...earlier, next]],
  ] as const)("%s", (mode, expected) => {
    expect(messagesToSend(earlier, next, mode)).toEqual(expected);
  });

  it.each([
    ["none", [{ role: "user", content: "新问题" }]],
    ["temporary", [
      { role: "user", content: "你好" }, { role: "assistant", content: "你好！有什么可以帮你？" },
      { role: "user", content: "新问题" },
    ]],
  ] as const)("the page sends what mode %s asks for, read when the turn is sent", async (mode, expected) => {
    const bridge = installBridge(fullBackend({
      get_chat_messages: () => stored,
      get_ai_config: () => ({ ...fullBackend().get_ai_config({}) as object, memory_mode: mode }),
    }));
    await openChat();
    await send("新问题");
    await waitFor(() => expect(bridge.argsOf("start_chat_task_streaming")).toHaveLength(1));
    expect(bridge.argsOf("start_chat_task_streaming")[0].messages).toEqual(expected);
  });
});

describe("one streaming run", () => {
  it("shows steps live, renders the answer and its figures, and stores both sides", async () => {
    const bridge = installBridge(fullBackend({ get_chat_messages: () => stored }));
    await openChat();
    // The stored conversation is shown when the page opens.
    expect(screen.getByText("你好")).toBeTruthy();
    expect(screen.getByText("你好！有什么可以帮你？")).toBeTruthy();

    await send("  查一下天气  ");
    await waitFor(() => expect(bridge.argsOf("start_chat_task_streaming")).toHaveLength(1));
    const { taskId } = bridge.argsOf("start_chat_task_streaming")[0] as { taskId: string };
    expect(bridge.argsOf("send_chat_message")).toEqual([{ role: "user", content: "查一下天气" }]);
    expect(screen.getByText("停止")).toBeTruthy();

    bridge.emit("task:step", step(taskId, "开始处理"));
    bridge.emit("task:step", step("task_other", "别的任务"));
    bridge.emit("task:step", step(taskId, "调用 web_search", {
      step_type: "tool", input: "<img src=x onerror=alert(1)>", output: "晴，25°C",
    }));
    expect(screen.getByText("开始处理")).toBeTruthy();
    expect(screen.queryByText("别的任务")).toBeNull();
    expect(screen.getByText(/执行过程 · 2 步/)).toBeTruthy();
    // Tool input is outside text: shown as typed, never parsed as markup.
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector(".messages img")).toBeNull();

    bridge.emit("task:complete", {
      task_id: taskId, result: "今天**晴**，25°C", model: "gpt-4o-mini", total_tokens: 1234, iterations: 2,
      tool_calls: ["web_search"], skills_used: [], duration_ms: 3210,
    });
    const answer = await screen.findByText("晴");
    expect(answer.tagName).toBe("STRONG");
    expect(screen.getByText("模型 gpt-4o-mini · 1234 tokens · 2 轮 · 耗时 3.2 秒 · 工具 web_search")).toBeTruthy();
    await waitFor(() => expect(bridge.argsOf("send_chat_message")).toHaveLength(2));
    expect(bridge.argsOf("send_chat_message")[1]).toEqual({ role: "assistant", content: "今天**晴**，25°C" });
    expect(screen.getByText("发送")).toBeTruthy();

    // Late events of a finished run change nothing.
    bridge.emit("task:error", { task_id: taskId, error: "迟到的错误" });
    bridge.emit("task:step", step(taskId, "迟到的步骤"));
    expect(screen.queryByText("迟到的错误")).toBeNull();
    expect(screen.queryByText("迟到的步骤")).toBeNull();

    // The next turn carries the finished answer as history.
    await send("明天呢");
    await waitFor(() => expect(bridge.argsOf("start_chat_task_streaming")).toHaveLength(2));
    expect((bridge.argsOf("start_chat_task_streaming")[1].messages as ChatMessage[]).slice(-2)).toEqual([
      { role: "assistant", content: "今天**晴**，25°C" }, { role: "user", content: "明天呢" },
    ]);
  });

  it("stops a run through cancel_chat_task and shows the error that ends it", async () => {
    const bridge = installBridge(fullBackend());
    await openChat();
    await send("写一首长诗");
    await waitFor(() => expect(bridge.argsOf("start_chat_task_streaming")).toHaveLength(1));
    const { taskId } = bridge.argsOf("start_chat_task_streaming")[0] as { taskId: string };
    fireEvent.click(screen.getByText("停止"));
    await waitFor(() => expect(bridge.argsOf("cancel_chat_task")).toEqual([{ taskId }]));
    expect(screen.getByText("正在停止…")).toBeTruthy();
    bridge.emit("task:error", { task_id: taskId, error: "任务已取消" });
    expect(within(screen.getByRole("alert")).getByText("任务已取消")).toBeTruthy();
    expect(screen.getByText("发送")).toBeTruthy();
    // A failed turn is not stored as an answer.
    expect(bridge.argsOf("send_chat_message")).toEqual([{ role: "user", content: "写一首长诗" }]);
  });

  it("a stop pressed before the task is known is sent once the back end has it", async () => {
    let release: () => void = () => {};
    const bridge = installBridge(fullBackend({
      start_chat_task_streaming: (a) => a.taskId ? new Promise((r) => { release = () => r(null); }) : Promise.reject("invalid"),
    }));
    await openChat();
    await send("你好");
    await waitFor(() => expect(bridge.argsOf("start_chat_task_streaming")).toHaveLength(1));
    fireEvent.click(screen.getByText("停止"));
    expect(bridge.argsOf("cancel_chat_task")).toEqual([]);
    await act(async () => release());
    const { taskId } = bridge.argsOf("start_chat_task_streaming")[0] as { taskId: string };
    await waitFor(() => expect(bridge.argsOf("cancel_chat_task")).toEqual([{ taskId }]));
  });

  it("shows a start that the back end refuses as the turn's error", async () => {
    const bridge = installBridge(fullBackend({
      start_chat_task_streaming: () => { throw "AI 未启用"; },
    }));
    await openChat();
    await send("你好");
    expect(await screen.findByText("AI 未启用")).toBeTruthy();
    expect(screen.getByText("发送")).toBeTruthy();
  });

  it("clears the stored conversation", async () => {
    const bridge = installBridge(fullBackend({ get_chat_messages: () => stored }));
    await openChat();
    fireEvent.click(screen.getByText("清空对话"));
    fireEvent.click(screen.getByText("确认清空"));
    await waitFor(() => expect(screen.queryByText("你好")).toBeNull());
    expect(bridge.calls.filter((c) => c.name === "clear_chat_messages")).toHaveLength(1);
  });
});

describe("gallery markers", () => {
  it.each([
    ["none", "你好", [], "你好"],
    ["two references", '<!--GALLERY:["media/a.png","data:image/png;base64,AA"]-->[图片]', ["media/a.png", "data:image/png;base64,AA"], "[图片]"],
    ["the first end counts", '<!--GALLERY:["a"]-->x]-->y', ["a"], "x]-->y"],
    ["an end inside a path", '<!--GALLERY:["a]-->b"]-->y', ["a]-->b"], "y"],
    ["not at the start", 'x<!--GALLERY:["a"]-->y', [], 'x<!--GALLERY:["a"]-->y'],
    ["not JSON", "<!--GALLERY:[a]-->y", [], "<!--GALLERY:[a]-->y"],
    ["not a list of texts", "<!--GALLERY:[1]-->y", [], "<!--GALLERY:[1]-->y"],
    ["no end", '<!--GALLERY:["a"]', [], '<!--GALLERY:["a"]'],
  ])("reads %s", (_, stored, images, text) => {
    expect(readGallery(stored)).toEqual({ images, text });
  });

  it("writes the compact form and nothing without images", () => {
    expect(withGallery(["media/wechat/图.png", 'a"b'], "[图片]")).toBe('<!--GALLERY:["media/wechat/图.png","a\\"b"]-->[图片]');
    expect(withGallery([], "x")).toBe("x");
    expect(withGallery(null, "x")).toBe("x");
  });

  it("shows data URLs as they are and reads stored images, the text as text", async () => {
    const bridge = installBridge(fullBackend({
      get_chat_messages: () => [
        { ...stored[0], content: '<!--GALLERY:["data:image/png;base64,AA","media/dingtalk/b.png"]--><b>看图</b>' },
        { ...stored[1], content: '<!--GALLERY:["media/gone.png"]-->**好**' },
      ],
      read_media_file: (a) => { if (a.path === "media/gone.png") throw "文件不存在"; return "data:image/png;base64,BB"; },
    }));
    const session = new ChatSession();
    await act(() => session.load());
    await act(async () => { render(<ChatPage session={session} />); });
    expect(document.querySelectorAll("img.gallery-image")).toHaveLength(2);
    const srcs = [...document.querySelectorAll("img.gallery-image")].map((i) => i.getAttribute("src"));
    expect(srcs).toEqual(["data:image/png;base64,AA", "data:image/png;base64,BB"]);
    expect(bridge.argsOf("read_media_file")).toEqual([{ path: "media/dingtalk/b.png" }, { path: "media/gone.png" }]);
    expect(screen.getByText("<b>看图</b>")).toBeTruthy();
    expect(screen.getByText("好").tagName).toBe("STRONG");
    expect(screen.getByText("[图片无法加载]")).toBeTruthy();
  });
});

describe("session tabs", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["nothing stored", null, ["default"]],
    ["not JSON", "{", ["default"]],
    ["not a list", '{"id":"wechat_channel"}', ["default"]],
    ["channel tabs in their order", JSON.stringify([
      { id: "default", name: "对话", type: "chat", createdAt: 0 },
      { id: "dingtalk_channel", name: "🔷 钉钉", type: "dingtalk", createdAt: 2 },
      { id: "wechat_channel", name: "💬 微信", type: "wechat", createdAt: 1 },
    ]), ["default", "dingtalk_channel", "wechat_channel"]],
    ["a channel tab under a wrong id, twice, or without a name", JSON.stringify([
      { id: "feishu_channel", name: "x", type: "wechat" }, { id: "wechat_channel", name: "a", type: "wechat" },
      { id: "wechat_channel", name: "b", type: "wechat" }, { id: "feishu_channel", type: "feishu" }, null, 3,
    ]), ["default", "wechat_channel"]],
  ])("reads the stored list: %s", (_, raw, ids) => {
    expect(readSessions(raw).map((t) => t.id)).toEqual(ids);
  });

  it("shows a channel tab's stored messages by creation time, with no way to write, rename or close", async () => {
    localStorage.setItem(SESSIONS_KEY, JSON.stringify([{ id: "feishu_channel", name: "🔵 <i>机器人</i>", type: "feishu", createdAt: 1 }]));
    const bridge = installBridge(fullBackend({
      get_feishu_status: () => ({ connected: true, ws_connected: true, last_message_at: null, messages_received: 0,
        messages_replied: 0, error: null, bot_name: null }),
      get_chat_messages: (a) => a.sessionId === "feishu_channel" ? [
        { id: 5, session_id: "feishu_channel", role: "assistant", content: "第二", created_at: "2024-01-01T00:00:02+00:00" },
        { id: 4, session_id: "feishu_channel", role: "user", content: "第一", created_at: "2024-01-01T00:00:01+00:00" },
      ] : stored,
    }));
    await openChat({ feishu: true });
    fireEvent.click(screen.getByRole("tab", { name: "🔵 <i>机器人</i>" }));
    await screen.findByText("第二");
    expect(bridge.argsOf("get_chat_messages")).toContainEqual({ sessionId: "feishu_channel", limit: 100 });
    expect([...document.querySelectorAll(".messages .msg")].map((m) => m.textContent)).toEqual(["第一", "第二"]);
    expect(screen.queryByLabelText("消息")).toBeNull();
    expect(screen.queryByText("清空对话")).toBeNull();
    const bar = screen.getByRole("tablist");
    expect(within(bar).queryAllByRole("button")).toHaveLength(0);
    expect(within(bar).getAllByRole("tab")).toHaveLength(2);
    fireEvent.click(screen.getByRole("tab", { name: "对话" }));
    expect(screen.getByLabelText("消息")).toBeTruthy();
  });

  it("drops a stored tab of a channel the back end does not serve", async () => {
    localStorage.setItem(SESSIONS_KEY, JSON.stringify([
      { id: "wechat_channel", name: "💬 小明", type: "wechat", createdAt: 1 },
      { id: "dingtalk_channel", name: "🔷 钉钉", type: "dingtalk", createdAt: 2 },
    ]));
    installBridge(fullBackend());
    await openChat();
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(JSON.parse(localStorage.getItem(SESSIONS_KEY)!).map((t: { id: string }) => t.id)).toEqual(["default"]);
  });

  it("closing the shown tab shows the first one", () => {
    const tabs = new ChatTabs(localStorage, () => 42);
    installBridge(fullBackend());
    tabs.open("dingtalk", "小钉");
    expect(tabs.getState().sessions.slice(-1)[0]).toEqual({ id: "dingtalk_channel", name: "🔷 小钉", type: "dingtalk", createdAt: 42 });
    expect(tabs.displayedTab().id).toBe("dingtalk_channel");
    tabs.close("dingtalk");
    expect(tabs.displayedTab().id).toBe("default");
    expect(JSON.parse(localStorage.getItem(SESSIONS_KEY)!)).toEqual([{ id: "default", name: "对话", type: "chat", createdAt: 0 }]);
  });
});
