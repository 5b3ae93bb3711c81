// One platform channel's card: its state, its credentials form, the test,
// start, stop and clear, and the one-click setup with its progress.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { bus } from "../bus";
import { Notice, useNotice } from "../ui";
import { channelsApi, PlatformStatus } from "./api";
import { formToggleLabel, platformButtons } from "./logic";
import { PlatformProfile } from "./platforms";

// How long a card message stays, unless a step says otherwise.
export const MESSAGE_MS = 5000;
export const TEST_WARNING_MS = 15000;
export const TEST_OK_MS = 8000;
export const START_FAILED_MS = 10000;
export const SETUP_PROGRESS_MS = 2000;
// How far back the progress line looks among the newest log rows.
const PROGRESS_ROWS = 100;

export function Figures({ items }: { items: [string, string | number | null | undefined][] }) {
  const shown = items.filter(([, v]) => v !== null && v !== undefined && v !== "");
  return (
    <dl className="kv channel-figures">
      {shown.map(([k, v]) => <div key={k} className="channel-figure"><dt>{k}</dt><dd>{v}</dd></div>)}
    </dl>
  );
}

async function newestLogId(source: string): Promise<number> {
  try {
    const rows = await channelsApi.getLogs(PROGRESS_ROWS);
    return rows.find((r) => r.source === source)?.id ?? 0;
  } catch {
    return 0;
  }
}

export function PlatformCard({ profile, status, initial, authorized, reloadStatus, alert }: {
  profile: PlatformProfile;
  status: PlatformStatus | null;
  initial: { id: string; secret: string; botName: string };
  authorized: boolean;
  reloadStatus: () => Promise<void>;
  alert: (text: string) => void;
}) {
  const [id, setId] = useState(initial.id);
  const [secret, setSecret] = useState(initial.secret);
  const [formOpen, setFormOpen] = useState(false);
  const [setupRunning, setSetupRunning] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const { notice, show } = useNotice();
  const progressTimer = useRef<ReturnType<typeof setInterval>>();
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
    clearInterval(progressTimer.current);
  }, []);

  const connected = !!status?.connected;
  const buttons = platformButtons(connected, id, secret);
  const name = status?.bot_name || initial.botName || profile.defaultName;

  const test = async () => {
    if (!id.trim() || !secret.trim()) {
      show("error", profile.needBoth, MESSAGE_MS);
      return;
    }
    show("info", "正在测试连接...", MESSAGE_MS);
    try {
      const report = await profile.test(id.trim(), secret.trim());
      if (report.includes("⚠️")) show("error", report, TEST_WARNING_MS);
      else show("success", report, TEST_OK_MS);
    } catch (e) {
      show("error", "❌ 连接失败: " + errorText(e), MESSAGE_MS);
    }
  };

  const start = async () => {
    if (!id.trim() || !secret.trim()) {
      alert(profile.configureFirst);
      return;
    }
    show("info", profile.starting, MESSAGE_MS);
    try {
      await profile.save(id.trim(), secret.trim());
      await profile.start(id.trim(), secret.trim());
      await reloadStatus();
      bus.emit(`${profile.id}:connected`);
      show("success", profile.started, MESSAGE_MS);
    } catch (e) {
      show("error", "❌ 启动失败: " + errorText(e), START_FAILED_MS);
      setFormOpen(true);
    }
  };

  const stop = async () => {
    try {
      await profile.stop();
      await reloadStatus();
      bus.emit(`${profile.id}:disconnected`);
      show("success", profile.stopped, MESSAGE_MS);
    } catch (e) {
      show("error", "停止失败: " + errorText(e), MESSAGE_MS);
    }
  };

  const clear = async () => {
    try {
      if (connected) {
        await profile.stop();
        bus.emit(`${profile.id}:disconnected`);
      }
      await profile.save("", "");
      setId("");
      setSecret("");
      setFormOpen(true);
      await reloadStatus();
      show("success", "✅ 配置已清除", MESSAGE_MS);
    } catch (e) {
      show("error", "清除失败: " + errorText(e), MESSAGE_MS);
    }
  };

  // The setup drives the console for minutes; its newest log row shows
  // how far it got.
  const oneClick = async () => {
    setSetupRunning(true);
    setProgress(null);
    const after = await newestLogId(profile.id);
    progressTimer.current = setInterval(async () => {
      try {
        const row = (await channelsApi.getLogs(PROGRESS_ROWS)).find((r) => r.source === profile.id && r.id > after);
        if (row && mounted.current) setProgress(row.message);
      } catch {
        // the next read may work
      }
    }, SETUP_PROGRESS_MS);
    try {
      const got = await profile.setup();
      if (!mounted.current) return;
      setId(got.id);
      setSecret(got.secret);
      if (got.id && got.secret) {
        try {
          await profile.start(got.id, got.secret);
          await reloadStatus();
          bus.emit(`${profile.id}:connected`);
          alert(profile.setupOk);
        } catch (e) {
          alert(profile.setupFilled + "\n⚠️ 自动启动失败: " + errorText(e) + "\n请手动点击启动按钮。");
        }
      } else {
        alert(profile.setupPartial);
      }
    } catch (e) {
      if (mounted.current) alert("❌ 配置失败: " + errorText(e));
    } finally {
      clearInterval(progressTimer.current);
      if (mounted.current) {
        setSetupRunning(false);
        setProgress(null);
      }
    }
  };

  return (
    <section className="card channel-card" aria-label={profile.cardTitle} data-channel={profile.id}>
      <div className="channel-kind muted small">{profile.cardTitle}</div>
      <div className="card-head">
        <strong className="wrap channel-name">{name}</strong>
        <span className={connected ? "badge accent" : "badge"}>{connected ? "运行中" : "未启动"}</span>
      </div>
      <div className="muted">{profile.text}</div>
      {connected && (
        <Figures items={[["收到消息", status?.messages_received ?? 0], ["已回复", status?.messages_replied ?? 0],
          ["最后消息", status?.last_message_at]]} />
      )}
      {status?.error && <div className="channel-error wrap">{"⚠️ " + status.error}</div>}
      <div className="toolbar wrap channel-actions">
        {buttons.includes("stop") && <button type="button" onClick={() => void stop()}>⏹ 停止</button>}
        {buttons.includes("start") && <button type="button" className="primary" onClick={() => void start()}>🚀 启动</button>}
        {buttons.includes("oneClick") && (
          <button type="button" className="primary" disabled={setupRunning} onClick={() => void oneClick()}>
            {setupRunning ? "配置中…" : "🚀 一键配置"}
          </button>
        )}
        {(buttons.includes("reconfigure") || buttons.includes("manual")) && (
          <button type="button" onClick={() => setFormOpen(!formOpen)}>{formToggleLabel(connected, formOpen)}</button>
        )}
        {buttons.includes("clear") && <button type="button" className="ghost" onClick={() => void clear()}>🗑️ 清除配置</button>}
        {buttons.includes("oneClick") && authorized && <span className="badge accent">🔑 已授权</span>}
      </div>
      {setupRunning && (
        <div className="running" role="status" aria-label="一键配置进度">
          <span className="spinner" aria-hidden />
          <span className="wrap">{progress ?? "配置中…"}</span>
        </div>
      )}
      {formOpen && (
        <div className="channel-form">
          <label className="field">
            <span className="field-label">{profile.idLabel}</span>
            <input aria-label={profile.idLabel} value={id} autoComplete="off" spellCheck={false}
              onChange={(e) => setId(e.target.value)} />
          </label>
          <label className="field">
            <span className="field-label">{profile.secretLabel}</span>
            <input aria-label={profile.secretLabel} type="password" value={secret} autoComplete="off"
              onChange={(e) => setSecret(e.target.value)} />
          </label>
          <div className="toolbar wrap">
            <button type="button" onClick={() => void test()}>🔍 测试连接</button>
            <button type="button" className="primary" onClick={() => void start()}>▶ 启动通道</button>
            {(id || secret) && <button type="button" className="ghost" onClick={() => void clear()}>🗑️ 清除</button>}
          </div>
          <div className="channel-guide">
            <div className="channel-guide-title">{profile.guideTitle}</div>
            <ol>
              <li>登录<a href={profile.console} target="_blank" rel="noopener noreferrer">{profile.consoleName}</a></li>
              {profile.guide.map((g) => <li key={g}>{g}</li>)}
            </ol>
          </div>
        </div>
      )}
      <Notice notice={notice} role={notice?.kind === "error" ? "alert" : "status"} />
    </section>
  );
}
