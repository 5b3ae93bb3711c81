// The WeChat auto-reply loop of the chat page. The back end only reads and
// types into WeChat's web page; this loop polls it, stores each new message
// under the WeChat session, asks the agent and types the answer back. It
// lives while the chat page is shown; its queue and memory go with it.
import { errorText } from "../bridge";
import { bus } from "../bus";
import { chatApi, ChatMessage } from "../chat/api";
import { withGallery, isDataUrl, readGallery } from "../chat/gallery";
import { CHANNEL_TABS, ChatTabs, localStore, PENDING_LOGIN_KEY, WECHAT_SESSION_KEY } from "../chat/tabs";
import { MemoryMode, settingsApi } from "../settings/api";
import { wechatApi } from "./api";
import { isOwnReply, replyChunks } from "./reply";

export const WECHAT_SESSION = CHANNEL_TABS.wechat.id;

export interface LoopTiming {
  pollMs: number;
  // Between two pieces of one reply, and between two answered messages.
  chunkPauseMs: number;
  entryPauseMs: number;
}

export const LOOP_TIMING: LoopTiming = { pollMs: 2000, chunkPauseMs: 500, entryPauseMs: 300 };

// What the model sees of earlier exchanges in the temporary memory mode.
export const REMEMBERED_MAX = 50;
export const CONTEXT_WINDOW = 20;

export const AI_DISABLED_ANSWER = "AI 服务未启用或未配置。请在设置页面配置 AI 服务后再使用自动回复功能。";
export const aiFailedAnswer = (error: string) => "AI 服务暂时不可用（" + error + "）。请稍后再试或检查配置。";

export interface QueueEntry {
  content: string;
  accountId: string;
  nickname?: string;
  images?: string[];
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class WechatLoop {
  // Whether the default account's page is open and logged in, as last seen.
  connected = false;
  // The session WeChat messages are stored under; unset until the tab exists.
  activeSession: string | null = null;
  private queue: QueueEntry[] = [];
  private processing = false;
  private busy = new Set<string>();
  private remembered = new Map<string, ChatMessage[]>();
  private mode: Promise<MemoryMode> = Promise.resolve("temporary");
  private timer: ReturnType<typeof setInterval> | undefined;
  private unsubscribe: (() => void)[] = [];
  private disposed = false;

  constructor(private tabs: ChatTabs, private timing: LoopTiming = LOOP_TIMING) {}

  async mount() {
    this.unsubscribe.push(
      bus.on("wechat:logged_in", (name) => this.openTab(name)),
      bus.on("wechat:logged_out", () => this.closeTab()),
    );
    this.mode = settingsApi.getAiConfig().then((c) => c.memory_mode ?? "temporary", () => "temporary" as MemoryMode);
    const pending = localStore()?.getItem(PENDING_LOGIN_KEY);
    if (pending !== null && pending !== undefined) {
      localStore()?.removeItem(PENDING_LOGIN_KEY);
      this.openTab(pending);
    }
    try {
      const s = await wechatApi.getWechatStatus();
      if (this.disposed) return;
      if (s?.running && s.logged_in) this.openTab(s.nickname);
      else this.closeTab();
    } catch (e) {
      console.error("reading the WeChat status failed", e);
    }
    if (this.disposed) return;
    this.start();
  }

  dispose() {
    this.disposed = true;
    clearInterval(this.timer);
    this.timer = undefined;
    for (const u of this.unsubscribe) u();
    this.unsubscribe = [];
    this.queue = [];
  }

  private start() {
    if (this.timer !== undefined || this.disposed) return;
    this.timer = setInterval(() => void this.cycle(), this.timing.pollMs);
  }

  openTab(name?: string | null) {
    const created = this.tabs.open("wechat", name);
    this.connected = true;
    this.activeSession = WECHAT_SESSION;
    localStore()?.setItem(WECHAT_SESSION_KEY, WECHAT_SESSION);
    if (created) this.start();
  }

  closeTab() {
    this.connected = false;
    this.activeSession = null;
    localStore()?.removeItem(WECHAT_SESSION_KEY);
    this.tabs.close("wechat");
  }

  // One poll. Cycles start on the clock whether or not the last one ended;
  // the queue keeps the answers one at a time.
  async cycle() {
    let status;
    try {
      status = await wechatApi.getWechatStatus();
    } catch {
      this.connected = false;
      return;
    }
    if (this.disposed) return;
    this.connected = !!status?.running && !!status.logged_in;
    if (!this.connected) return;
    if (!this.activeSession) this.openTab(status.nickname);
    try {
      const messages = await wechatApi.pollWechatMessages();
      for (const m of messages) {
        if (typeof m?.content !== "string" || typeof m.account_id !== "string" || isOwnReply(m.content)) continue;
        let nickname: string | undefined;
        try {
          nickname = (await wechatApi.getWechatAccountStatus(m.account_id)).nickname ?? undefined;
        } catch {
          // answered without a name
        }
        if (this.disposed) return;
        const images = Array.isArray(m.images) ? m.images.filter((i) => typeof i === "string") : [];
        this.queue.push({ content: m.content, accountId: m.account_id, nickname, images: images.length ? images : undefined });
      }
      if (this.queue.length > 0 && !this.processing) void this.process();
    } catch (e) {
      console.error("polling WeChat failed", e);
    }
  }

  private async process() {
    if (this.processing || this.queue.length === 0) return;
    if (!this.activeSession) this.activeSession = WECHAT_SESSION;
    this.processing = true;
    try {
      while (this.queue.length > 0 && !this.disposed) {
        const entry = this.queue.shift()!;
        try {
          const text = entry.nickname ? "[" + entry.nickname + "] " + entry.content : entry.content;
          const session = this.activeSession ?? WECHAT_SESSION;
          const stored = await chatApi.storeSessionMessage(session, "user", withGallery(entry.images, text));
          this.tabs.appendIfShown(stored);
          await this.answer(entry, stored.id);
          await sleep(this.timing.entryPauseMs);
        } catch (e) {
          console.error("answering a WeChat message failed", e);
        }
      }
    } finally {
      this.processing = false;
    }
  }

  // The messages the model sees for this entry, the new one last.
  private async context(entry: QueueEntry, storedId?: number): Promise<ChatMessage[]> {
    const next: ChatMessage = { role: "user", content: entry.content };
    const mode = await this.mode;
    if (mode === "none") return [next];
    if (mode === "persistent") {
      try {
        const rows = await chatApi.getSessionMessages(WECHAT_SESSION, CONTEXT_WINDOW);
        const out = rows.map((r) => ({ role: r.role, content: readGallery(r.content).text }));
        // The new message was stored just before; it is not sent twice.
        if (rows.length === 0 || rows[rows.length - 1].id !== storedId) out.push(next);
        return out;
      } catch (e) {
        console.error("reading the WeChat history failed", e);
        return [next];
      }
    }
    this.remember(entry.accountId, next);
    return this.remembered.get("wechat_" + entry.accountId)!.slice(-CONTEXT_WINDOW);
  }

  // The exchanges kept for an account in the temporary mode, oldest first.
  rememberedOf(accountId: string): ChatMessage[] {
    return [...(this.remembered.get("wechat_" + accountId) ?? [])];
  }

  private remember(accountId: string, m: ChatMessage) {
    const key = "wechat_" + accountId;
    const list = this.remembered.get(key) ?? [];
    list.push(m);
    if (list.length > REMEMBERED_MAX) list.shift();
    this.remembered.set(key, list);
  }

  // Data URLs are sent as they are; stored images are read back as data
  // URLs. An image that cannot be read is left out, never the message.
  private async imageUrls(refs: string[]): Promise<string[]> {
    const out: string[] = [];
    for (const ref of refs) {
      if (isDataUrl(ref)) {
        out.push(ref);
        continue;
      }
      try {
        out.push(await chatApi.readMediaFile(ref));
      } catch (e) {
        console.error("reading a WeChat image failed", e);
      }
    }
    return out;
  }

  async answer(entry: QueueEntry, storedId?: number) {
    if (this.busy.has(entry.accountId)) return;
    this.busy.add(entry.accountId);
    try {
      const context = await this.context(entry, storedId);
      if (entry.images?.length && context.length > 0) {
        const last = context[context.length - 1];
        const images = await this.imageUrls(entry.images);
        if (last.role === "user" && images.length > 0) context[context.length - 1] = { ...last, images };
      }
      let answer: string;
      try {
        answer = await chatApi.chatWithAi(context);
      } catch (e) {
        const text = errorText(e);
        answer = text.includes("未启用") || text.includes("未配置") ? AI_DISABLED_ANSWER : aiFailedAnswer(text);
      }
      if ((await this.mode) === "temporary") this.remember(entry.accountId, { role: "assistant", content: answer });
      if (this.activeSession) {
        // A reply that could not be stored is still sent.
        try {
          this.tabs.appendIfShown(await chatApi.storeSessionMessage(this.activeSession, "assistant", answer));
        } catch (e) {
          console.error("storing a WeChat answer failed", e);
        }
      }
      const chunks = replyChunks(entry.content, answer);
      for (let i = 0; i < chunks.length; i++) {
        if (i > 0) await sleep(this.timing.chunkPauseMs);
        await wechatApi.sendToWechatAccount(entry.accountId, chunks[i]);
      }
    } catch (e) {
      console.error("replying on WeChat failed", e);
    } finally {
      this.busy.delete(entry.accountId);
    }
  }
}
