// The Feishu and DingTalk tabs of the chat page: a tab while the channel's
// connection is live, and its stored conversation reread while it is shown.
// The channels store their messages themselves.
import { bus } from "../bus";
import { channelsApi, isLive, PlatformStatus } from "../channels/api";
import { ChatTabs } from "./tabs";

export interface PlatformTiming {
  statusMs: number;
  historyMs: number;
}

export const PLATFORM_TIMING: PlatformTiming = { statusMs: 5000, historyMs: 3000 };

type Platform = "feishu" | "dingtalk";

const STATUS: Record<Platform, () => Promise<PlatformStatus>> = {
  feishu: channelsApi.getFeishuStatus,
  dingtalk: channelsApi.getDingtalkStatus,
};

export class PlatformTabs {
  private timers: ReturnType<typeof setInterval>[] = [];
  private unsubscribe: (() => void)[] = [];
  private disposed = false;

  constructor(private tabs: ChatTabs, private platforms: Platform[], private timing: PlatformTiming = PLATFORM_TIMING) {}

  mount() {
    if (this.platforms.length === 0) return;
    for (const p of this.platforms) {
      this.unsubscribe.push(
        bus.on(`${p}:connected`, () => this.tabs.open(p)),
        bus.on(`${p}:disconnected`, () => this.tabs.close(p)),
      );
    }
    void this.check();
    this.timers.push(
      setInterval(() => void this.check(), this.timing.statusMs),
      setInterval(() => {
        const shown = this.tabs.displayedTab();
        if ((this.platforms as string[]).includes(shown.type)) void this.tabs.reload();
      }, this.timing.historyMs),
    );
  }

  dispose() {
    this.disposed = true;
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    for (const u of this.unsubscribe) u();
    this.unsubscribe = [];
  }

  // A status that cannot be read leaves the tab as it is.
  async check() {
    await Promise.all(this.platforms.map(async (p) => {
      try {
        const s = await STATUS[p]();
        if (this.disposed) return;
        if (isLive(s)) this.tabs.open(p, s.bot_name);
        else this.tabs.close(p);
      } catch (e) {
        console.error("reading the " + p + " status failed", e);
      }
    }));
  }
}
