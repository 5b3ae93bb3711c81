// The conversation of the chat page, kept outside the page so that a running
// turn keeps receiving its events while another page is shown.
import { errorText, listen, SorvaneEvent } from "../bridge";
import { MemoryMode, settingsApi } from "../settings/api";
import { chatApi, ChatMessage, StoredChatMessage, TaskCompleteEvent, TaskErrorEvent, TaskStepEvent } from "./api";

export function makeTaskId(now: number = Date.now()): string {
  const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  let tail = "";
  for (let i = 0; i < 8; i++) tail += alphabet[Math.floor(Math.random() * alphabet.length)];
  return "task_" + now + tail;
}

// With memory off the model sees the new message alone; otherwise the
// earlier messages of the conversation come first.
export function messagesToSend(earlier: ChatMessage[], next: ChatMessage, mode: MemoryMode): ChatMessage[] {
  return mode === "none" ? [next] : [...earlier, next];
}

export type RunStatus = "running" | "stopping" | "done" | "error";

export interface Run {
  taskId: string;
  status: RunStatus;
  steps: TaskStepEvent[];
  complete?: TaskCompleteEvent;
  error?: string;
}

export interface Entry {
  key: string;
  // As stored; anything but "user" is shown on the answering side.
  role: string;
  content: string;
  run?: Run;
}

export interface ChatState {
  loaded: boolean;
  entries: Entry[];
  // A problem outside any one turn (loading, storing), shown above the input.
  notice: string | null;
}

const EVENTS = ["task:step", "task:complete", "task:error"] as const;

// Applies one event to the run it belongs to; others leave it unchanged.
export function applyEvent(run: Run, e: SorvaneEvent<unknown>): Run {
  const p = e.payload as { task_id?: unknown } | null;
  if (!p || p.task_id !== run.taskId) return run;
  if (run.status === "done" || run.status === "error") return run;
  switch (e.event) {
    case "task:step":
      return { ...run, steps: [...run.steps, p as TaskStepEvent] };
    case "task:complete":
      return { ...run, status: "done", complete: p as TaskCompleteEvent };
    case "task:error":
      return { ...run, status: "error", error: (p as TaskErrorEvent).error };
  }
  return run;
}

function fromStored(m: StoredChatMessage): Entry {
  return { key: "m" + m.id, role: m.role, content: m.content };
}

export class ChatSession {
  private state: ChatState = { loaded: false, entries: [], notice: null };
  private listeners = new Set<() => void>();
  private unlisten: (() => void)[] = [];
  private seq = 0;
  private started = new Set<string>();

  constructor() {
    for (const name of EVENTS) this.unlisten.push(listen(name, (e) => this.onEvent(e)));
  }

  dispose() {
    for (const u of this.unlisten) u();
    this.unlisten = [];
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = () => this.state;

  private set(patch: Partial<ChatState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private updateRun(taskId: string, f: (r: Run) => Run) {
    this.set({
      entries: this.state.entries.map((en) => (en.run?.taskId === taskId ? { ...en, run: f(en.run) } : en)),
    });
  }

  current(): Run | undefined {
    const last = this.state.entries[this.state.entries.length - 1];
    const r = last?.run;
    return r && (r.status === "running" || r.status === "stopping") ? r : undefined;
  }

  async load() {
    try {
      const stored = await chatApi.getChatMessages();
      this.set({ loaded: true, entries: stored.map(fromStored) });
    } catch (e) {
      this.set({ loaded: true, notice: "加载聊天记录失败: " + errorText(e) });
    }
  }

  async send(text: string) {
    const content = text.trim();
    if (!content || this.current()) return;
    const earlier: ChatMessage[] = this.state.entries
      .filter((en) => en.content)
      .map((en) => ({ role: en.role, content: en.content }));
    const next: ChatMessage = { role: "user", content };
    const taskId = makeTaskId();
    const run: Run = { taskId, status: "running", steps: [] };
    this.set({
      notice: null,
      entries: [
        ...this.state.entries,
        { key: "u" + ++this.seq, role: "user", content },
        { key: "r" + taskId, role: "assistant", content: "", run },
      ],
    });
    const [mode] = await Promise.all([
      settingsApi.getAiConfig().then((c) => c.memory_mode, () => "temporary" as MemoryMode),
      this.store("user", content),
    ]);
    if (this.runOf(taskId)?.status === "stopping") {
      this.updateRun(taskId, (r) => ({ ...r, status: "error", error: "已停止" }));
      return;
    }
    try {
      await chatApi.startChatTaskStreaming(taskId, messagesToSend(earlier, next, mode));
    } catch (e) {
      this.updateRun(taskId, (r) => ({ ...r, status: "error", error: errorText(e) }));
      return;
    }
    this.started.add(taskId);
    // A stop pressed while the task was being started is sent now that the
    // back end knows the task.
    if (this.runOf(taskId)?.status === "stopping") await this.requestCancel(taskId);
  }

  async stop() {
    const run = this.current();
    if (!run || run.status === "stopping") return;
    this.updateRun(run.taskId, (r) => ({ ...r, status: "stopping" }));
    if (this.started.has(run.taskId)) await this.requestCancel(run.taskId);
  }

  private async requestCancel(taskId: string) {
    try {
      await chatApi.cancelChatTask(taskId);
    } catch (e) {
      this.updateRun(taskId, (r) => (r.status === "stopping" ? { ...r, status: "running" } : r));
      this.set({ notice: "停止失败: " + errorText(e) });
    }
  }

  private runOf(taskId: string): Run | undefined {
    return this.state.entries.find((en) => en.run?.taskId === taskId)?.run;
  }

  async clear() {
    if (this.current()) return;
    try {
      await chatApi.clearChatMessages();
      this.set({ entries: [], notice: null });
    } catch (e) {
      this.set({ notice: "清空对话失败: " + errorText(e) });
    }
  }

  private async store(role: string, content: string) {
    try {
      await chatApi.sendChatMessage(role, content);
    } catch (e) {
      this.set({ notice: "保存消息失败: " + errorText(e) });
    }
  }

  private onEvent(e: SorvaneEvent<unknown>) {
    const owner = this.state.entries.find(
      (en) => en.run && en.run.taskId === (e.payload as { task_id?: unknown } | null)?.task_id,
    );
    if (!owner?.run) return;
    const before = owner.run;
    const after = applyEvent(before, e);
    if (after === before) return;
    this.set({
      entries: this.state.entries.map((en) =>
        en === owner ? { ...en, run: after, content: after.complete?.result ?? en.content } : en),
    });
    if (after.status === "done" && after.complete) void this.store("assistant", after.complete.result);
  }
}
