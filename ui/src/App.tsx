import { useEffect, useState } from "react";
import { api } from "./api";
import { ChatSession } from "./chat";
import { Availability, FeatureId, probeFeatures } from "./features";
import { BrainPage } from "./pages/BrainPage";
import { ChatPage } from "./pages/ChatPage";
import { LogsPage } from "./pages/LogsPage";
import { McpPage } from "./pages/McpPage";
import { ScheduledPage } from "./pages/ScheduledPage";
import { SettingsPage, SETTINGS_SECTIONS } from "./pages/SettingsPage";
import { SkillsPage } from "./pages/SkillsPage";
import { Wizard } from "./pages/Wizard";

type PageId = "chat" | "brain" | "scheduled" | "skills" | "mcp" | "settings" | "logs";

const ICONS: Record<PageId, string> = {
  chat: "M4 5h16v10H9l-5 4z",
  brain: "M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 3 5 3 3 0 0 0 5 1V5a3 3 0 0 0-3-1zM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-3 5 3 3 0 0 1-5 1",
  scheduled: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 3",
  mcp: "M9 3v5M15 3v5M6 8h12v4a6 6 0 0 1-12 0zM12 18v3",
  settings: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1",
  logs: "M5 4h14v16H5zM8 8h8M8 12h8M8 16h5",
  skills: "M13 2 4 14h7l-1 8 9-12h-7z",
};

function Icon({ page }: { page: PageId }) {
  return (
    <svg className="nav-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden>
      <path d={ICONS[page]} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" strokeLinecap="round" />
    </svg>
  );
}

const PAGES: { id: PageId; title: string; shown: (a: Availability) => boolean }[] = [
  { id: "chat", title: "聊天", shown: (a) => a.chat },
  { id: "brain", title: "认知中枢", shown: (a) => a.brain },
  { id: "scheduled", title: "定时任务", shown: (a) => a.scheduled },
  { id: "skills", title: "技能", shown: (a) => a.skills },
  { id: "mcp", title: "MCP 服务", shown: (a) => a.mcp },
  { id: "settings", title: "设置", shown: (a) => SETTINGS_SECTIONS.some((s) => a[s.id as FeatureId]) },
  { id: "logs", title: "日志", shown: (a) => a.logs },
];

export function App() {
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [avail, setAvail] = useState<Availability | null>(null);
  const [page, setPage] = useState<PageId | null>(null);
  const [session, setSession] = useState<ChatSession | null>(null);

  useEffect(() => {
    api.checkConfig().then((c) => setConfigured(c === true), () => setConfigured(false));
    probeFeatures().then(setAvail);
  }, []);

  useEffect(() => {
    if (!configured || !avail?.chat) return;
    const s = new ChatSession();
    void s.load();
    setSession(s);
    return () => s.dispose();
  }, [configured, avail]);

  const ready = configured !== null && avail !== null;
  useEffect(() => {
    // Read by the start-up benchmark: the moment the first real page is on screen.
    if (ready) performance.mark("sorvane:first-page");
  }, [ready]);

  if (!ready) return <div className="splash">正在加载…</div>;
  if (!configured) return <Wizard onDone={() => { setPage("chat"); setConfigured(true); }} />;

  const pages = PAGES.filter((p) => p.shown(avail));
  const current = pages.find((p) => p.id === page) ?? pages[0];

  return (
    <div className="frame">
      <nav className="sidebar">
        <div className="brand">SorvaneBot 🐱</div>
        {pages.map((p) => (
          <button key={p.id} className={p === current ? "nav active" : "nav"} onClick={() => setPage(p.id)}>
            <Icon page={p.id} />
            {p.title}
          </button>
        ))}
      </nav>
      <main className="content">
        {!current && <div className="empty">暂无可用页面</div>}
        {current?.id === "chat" && session && <ChatPage session={session} />}
        {current?.id === "brain" && <BrainPage avail={{ capture: avail.brainCapture }} />}
        {current?.id === "scheduled" && <ScheduledPage cron={avail.cronJobs} />}
        {current?.id === "skills" && <SkillsPage />}
        {current?.id === "mcp" && <McpPage />}
        {current?.id === "settings" && <SettingsPage avail={avail} />}
        {current?.id === "logs" && <LogsPage />}
      </main>
    </div>
  );
}
