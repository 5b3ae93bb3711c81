import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ChatMessage } from "../chat/api";
import { ChatPage } from "../chat/ChatPage";
import { ChatSession, makeTaskId, messagesToSend } from "../chat/session";
import { fullBackend, installBridge } from "./fakeBridge";

const stored = [
  { id: 1, session_id: "default", role: "user", content: "你好", created_at: "2024-01-01T00:00:00+00:00" },
  { id: 2, session_id: "default", role: "assistant", content: "你好！有什么可以帮你？", created_at: "2024-01-01T00:00:01+00:00" },
];

async function openChat() {
  const session = new ChatSession();
  await act(() => session.load());
  render(<ChatPage session={session} />);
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
