import { Fragment, ReactNode, useEffect, useState } from "react";
import { BrainPage } from "./brain/BrainPage";
import { ChannelsPage } from "./channels/ChannelsPage";
import { ChatPage } from "./chat/ChatPage";
import { ChatSession } from "./chat/session";
import { bus } from "./bus";
import { Availability, FeatureId, probeFeatures } from "./features";
import { LogsPage } from "./logs/LogsPage";
import { McpPage } from "./mcp/McpPage";
import { ScheduledPage } from "./scheduled/ScheduledPage";
import { settingsApi } from "./settings/api";
import { SettingsPage, SETTINGS_SECTIONS } from "./settings/SettingsPage";
import { SkillsPage } from "./skills/SkillsPage";
import { WechatPage } from "./wechat/WechatPage";
import { Wizard } from "./wizard/Wizard";

// What a page may need from the frame.
interface FrameState {
  avail: Availability;
  session: ChatSession | null;
  // The part of the page another page asked for ("accounts" of "settings/accounts").
  section?: string;
}

interface PageEntry {
  id: string;
  title: string;
  // A page reached from another one: while that page is shown, not in the
  // sidebar, which marks that page instead.
  parent?: string;
  // An SVG path drawn in the sidebar.
  icon: string;
  shown: (a: Availability) => boolean;
  render: (frame: FrameState) => ReactNode;
}

// Every page of the sidebar, in its order.
const PAGES: PageEntry[] = [
  {
    id: "chat", title: "聊天", icon: "M4 5h16v10H9l-5 4z",
    shown: (a) => a.chat,
    render: ({ session, avail }) => session && (
      <ChatPage session={session} channels={{ wechat: avail.wechat, feishu: avail.feishuTab, dingtalk: avail.dingtalkTab }} />
    ),
  },
  {
    id: "brain", title: "认知中枢",
    icon: "M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 3 5 3 3 0 0 0 5 1V5a3 3 0 0 0-3-1zM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-3 5 3 3 0 0 1-5 1",
    shown: (a) => a.brain,
    render: ({ avail }) => <BrainPage avail={{ capture: avail.brainCapture }} />,
  },
  {
    id: "scheduled", title: "定时任务", icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 3",
    shown: (a) => a.scheduled,
    render: ({ avail }) => <ScheduledPage cron={avail.cronJobs} />,
  },
  {
    id: "skills", title: "技能", icon: "M13 2 4 14h7l-1 8 9-12h-7z",
    shown: (a) => a.skills,
    render: () => <SkillsPage />,
  },
  {
    id: "mcp", title: "MCP 服务", icon: "M9 3v5M15 3v5M6 8h12v4a6 6 0 0 1-12 0zM12 18v3",
    shown: (a) => a.mcp,
    render: () => <McpPage />,
  },
  {
    id: "channels", title: "消息接入", icon: "M5 12a7 7 0 0 1 14 0M8.5 12a3.5 3.5 0 0 1 7 0M12 12v8",
    shown: (a) => a.channels,
    render: () => <ChannelsPage />,
  },
  {
    id: "wechat", title: "微信", icon: "M4 6h16v9H10l-4 3v-3H4z", parent: "channels",
    shown: (a) => a.wechat,
    render: () => <WechatPage />,
  },
  {
    id: "settings", title: "设置",
    icon: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1",
    shown: (a) => SETTINGS_SECTIONS.some((s) => a[s.id as FeatureId]),
    render: ({ avail, section }) => <SettingsPage avail={avail} section={section} />,
  },
  {
    id: "logs", title: "日志", icon: "M5 4h14v16H5zM8 8h8M8 12h8M8 16h5",
    shown: (a) => a.logs,
    render: () => <LogsPage />,
  },
];

function Icon({ path }: { path: string }) {
  return (
    <svg className="nav-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden>
      <path d={path} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" strokeLinecap="round" />
    </svg>
  );
}

export function App() {
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [avail, setAvail] = useState<Availability | null>(null);
  const [page, setPage] = useState<string | null>(null);
  const [section, setSection] = useState<string | undefined>(undefined);
  const open = (id: string) => {
    const [p, s] = id.split("/");
    setPage(p);
    setSection(s);
  };
  const [session, setSession] = useState<ChatSession | null>(null);

  useEffect(() => {
    settingsApi.checkConfig().then((c) => setConfigured(c === true), () => setConfigured(false));
    probeFeatures().then(setAvail);
  }, []);

  // Pages ask for another page through the bus; a WeChat log-in leads to the
  // chat page, whose loop answers the messages.
  useEffect(() => {
    const off = [
      bus.on("navigate:to", open),
      bus.on("wechat:logged_in", () => open("chat")),
    ];
    return () => off.forEach((f) => f());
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
  if (!configured) return <Wizard onDone={() => { open("chat"); setConfigured(true); }} />;

  const pages = PAGES.filter((p) => p.shown(avail));
  const listed = pages.filter((p) => !p.parent || !pages.some((q) => q.id === p.parent));
  const current = pages.find((p) => p.id === page) ?? listed[0];
  const marked = current && !listed.includes(current) ? current.parent : current?.id;

  return (
    <div className="frame">
      <nav className="sidebar">
        <div className="brand">SorvaneBot 🐱</div>
        {listed.map((p) => (
          <button key={p.id} className={p.id === marked ? "nav active" : "nav"} onClick={() => open(p.id)}>
            <Icon path={p.icon} />
            {p.title}
          </button>
        ))}
      </nav>
      <main className="content">
        {current ? <Fragment key={current.id}>{current.render({ avail, session, section })}</Fragment>
          : <div className="empty">暂无可用页面</div>}
      </main>
    </div>
  );
}
