// The chat page's sessions: the user's own conversation and one tab per
// connected channel. The list survives restarts in local storage; a
// channel tab's messages are stored by its channel, so the page only shows
// them.
import { errorText } from "../bridge";
import { chatApi, StoredChatMessage } from "./api";

export type ChannelKind = "wechat" | "feishu" | "dingtalk";
export type TabType = "chat" | ChannelKind;

export interface SessionTab {
  id: string;
  name: string;
  type: TabType;
  // Milliseconds since the epoch.
  createdAt: number;
}

export const SESSIONS_KEY = "vantrel_chat_sessions";
export const WECHAT_SESSION_KEY = "vantrel_wechat_session";
export const PENDING_LOGIN_KEY = "vantrel_wechat_pending_login";

export const OWN_SESSION: SessionTab = { id: "default", name: "对话", type: "chat", createdAt: 0 };

export const CHANNEL_TABS: Record<ChannelKind, { id: string; icon: string; fallback: string }> = {
  wechat: { id: "wechat_channel", icon: "💬 ", fallback: "微信" },
  feishu: { id: "feishu_channel", icon: "🔵 ", fallback: "飞书" },
  dingtalk: { id: "dingtalk_channel", icon: "🔷 ", fallback: "钉钉" },
};

export const HISTORY_LIMIT = 100;

// The page's local storage, or none where the window refuses it; the tabs
// then last as long as the page.
export function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Channel tabs keep the name their channel gives and stay while it is live.
export const isChannelTab = (tab: SessionTab) => tab.type !== "chat";

const KINDS = Object.keys(CHANNEL_TABS) as ChannelKind[];

// Reads the stored list, keeping only well-formed entries: the user's
// conversation always comes first, a channel tab only under its own id.
export function readSessions(raw: string | null): SessionTab[] {
  const out: SessionTab[] = [OWN_SESSION];
  let list: unknown;
  try {
    list = raw ? JSON.parse(raw) : [];
  } catch {
    list = [];
  }
  if (!Array.isArray(list)) return out;
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    const { id, name, type, createdAt } = e as Record<string, unknown>;
    if (typeof name !== "string" || !KINDS.includes(type as ChannelKind)) continue;
    if (id !== CHANNEL_TABS[type as ChannelKind].id || out.some((t) => t.id === id)) continue;
    out.push({ id, name, type: type as ChannelKind, createdAt: typeof createdAt === "number" ? createdAt : 0 });
  }
  return out;
}

// The stored messages of the channel tab on show.
export interface TabHistory {
  sessionId: string;
  messages: StoredChatMessage[];
  loaded: boolean;
  error: string | null;
}

export interface TabsState {
  sessions: SessionTab[];
  displayed: string;
  history: TabHistory | null;
}

const byCreation = (a: StoredChatMessage, b: StoredChatMessage) =>
  (Date.parse(a.created_at) || 0) - (Date.parse(b.created_at) || 0) || a.id - b.id;

export class ChatTabs {
  private state: TabsState;
  private listeners = new Set<() => void>();

  constructor(private storage: Storage | null = localStore(), private now: () => number = Date.now) {
    let raw: string | null = null;
    try {
      raw = storage?.getItem(SESSIONS_KEY) ?? null;
    } catch {
      // storage refused: start with the user's conversation alone
    }
    this.state = { sessions: readSessions(raw), displayed: OWN_SESSION.id, history: null };
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = () => this.state;

  private set(patch: Partial<TabsState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private save(sessions: SessionTab[]) {
    try {
      this.storage?.setItem(SESSIONS_KEY, JSON.stringify(sessions));
    } catch (e) {
      console.error("saving the chat sessions failed", e);
    }
  }

  tab(kind: ChannelKind): SessionTab | undefined {
    return this.state.sessions.find((t) => t.id === CHANNEL_TABS[kind].id);
  }

  displayedTab(): SessionTab {
    return this.state.sessions.find((t) => t.id === this.state.displayed) ?? this.state.sessions[0];
  }

  // Opens a channel's tab, or renames it when the channel now gives another
  // name. A new tab is shown at once. Answers whether it was new.
  open(kind: ChannelKind, name?: string | null): boolean {
    const shape = CHANNEL_TABS[kind];
    const existing = this.tab(kind);
    if (existing) {
      const wanted = name ? shape.icon + name : existing.name;
      if (wanted !== existing.name) {
        const sessions = this.state.sessions.map((t) => (t === existing ? { ...t, name: wanted } : t));
        this.save(sessions);
        this.set({ sessions });
      }
      return false;
    }
    const tab: SessionTab = { id: shape.id, name: shape.icon + (name || shape.fallback), type: kind, createdAt: this.now() };
    const sessions = [...this.state.sessions, tab];
    this.save(sessions);
    this.set({ sessions });
    this.show(tab.id);
    return true;
  }

  close(kind: ChannelKind) {
    const tab = this.tab(kind);
    if (!tab) return;
    const sessions = this.state.sessions.filter((t) => t !== tab);
    this.save(sessions);
    this.set({ sessions });
    if (this.state.displayed === tab.id) this.show(sessions[0].id);
  }

  show(id: string) {
    if (!this.state.sessions.some((t) => t.id === id)) return;
    const tab = this.state.sessions.find((t) => t.id === id)!;
    this.set({
      displayed: id,
      history: isChannelTab(tab) ? { sessionId: id, messages: [], loaded: false, error: null } : null,
    });
    if (isChannelTab(tab)) void this.reload();
  }

  // Reads the shown channel tab's messages again; an answer that comes back
  // after another tab was shown is dropped.
  async reload() {
    const h = this.state.history;
    if (!h) return;
    try {
      const rows = await chatApi.getSessionMessages(h.sessionId, HISTORY_LIMIT);
      if (this.state.history?.sessionId !== h.sessionId) return;
      this.set({ history: { sessionId: h.sessionId, messages: [...rows].sort(byCreation), loaded: true, error: null } });
    } catch (e) {
      if (this.state.history?.sessionId !== h.sessionId) return;
      this.set({ history: { ...this.state.history, loaded: true, error: "加载聊天记录失败: " + errorText(e) } });
    }
  }

  // A message a channel just stored, shown when its tab is.
  appendIfShown(m: StoredChatMessage) {
    const h = this.state.history;
    if (!h || h.sessionId !== m.session_id || h.messages.some((x) => x.id === m.id)) return;
    this.set({ history: { ...h, messages: [...h.messages, m] } });
  }
}
