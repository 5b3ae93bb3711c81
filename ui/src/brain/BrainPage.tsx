import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { errorNotice, Field, formatTime, Notice, NoticeData, useAction, useLoad } from "../ui";
import {
  ActivityStats, autoRunText, BRAIN_ACTIONS, brainApi, BrainStatus, intervalText, MemoryStats,
} from "./api";
import { GraphPanel } from "./GraphPanel";
import { MemoryPanel } from "./MemoryPanel";
import { RecordsPanel } from "./RecordsPanel";
import "./brain.css";

export interface BrainAvailability {
  // add, search and chat summaries; without them the store is read-only here.
  capture: boolean;
}

type Tab = "overview" | "memories" | "records" | "graph";
const TABS: { id: Tab; title: string }[] = [
  { id: "overview", title: "概览" },
  { id: "memories", title: "记忆" },
  { id: "records", title: "思考与待办" },
  { id: "graph", title: "知识图谱" },
];

export function BrainPage({ avail, pollMs = 2000 }: { avail: BrainAvailability; pollMs?: number }) {
  const [tab, setTab] = useState<Tab>("overview");
  return (
    <div className="page brain">
      <header className="page-head">
        <h2>认知中枢</h2>
      </header>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id}
            className={tab === t.id ? "tab active" : "tab"} onClick={() => setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </div>
      <div className="page-body">
        {tab === "overview" && <Overview avail={avail} pollMs={pollMs} />}
        {tab === "memories" && <MemoryPanel capture={avail.capture} />}
        {tab === "records" && <RecordsPanel />}
        {tab === "graph" && <GraphPanel />}
      </div>
    </div>
  );
}

function Overview({ avail, pollMs }: { avail: BrainAvailability; pollMs: number }) {
  return (
    <>
      <RunCard pollMs={pollMs} />
      <SettingsCard />
      <Dashboard />
      <VectorCard />
      {avail.capture && <SummaryCard />}
    </>
  );
}

// "trigger_brain_action" answers only when the run has ended and nothing
// reports progress, so the status is polled while a run started here lasts.
function RunCard({ pollMs }: { pollMs: number }) {
  const [status, setStatus] = useState<BrainStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [answer, setAnswer] = useState<NoticeData | null>(null);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const s = await brainApi.getStatus();
      if (alive.current) { setStatus(s); setStatusError(null); }
    } catch (e) {
      if (alive.current) setStatusError(errorText(e));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => { alive.current = false; };
  }, [refresh]);

  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => void refresh(), pollMs);
    return () => clearInterval(timer);
  }, [running, pollMs, refresh]);

  const start = async (action: string) => {
    setRunning(action);
    setAnswer(null);
    void refresh();
    try {
      const text = await brainApi.trigger(action);
      if (alive.current) setAnswer({ kind: "success", text });
    } catch (e) {
      if (alive.current) setAnswer({ kind: "error", text: errorText(e) });
    } finally {
      if (alive.current) {
        setRunning(null);
        void refresh();
      }
    }
  };

  return (
    <section className="card">
      <h3>运行状态</h3>
      <Notice notice={errorNotice(statusError)} />
      {status && (
        <dl className="kv" aria-label="大脑状态">
          <dt>状态</dt><dd data-testid="brain-status">{status.status}</dd>
          <dt>当前任务</dt><dd data-testid="brain-task">{status.current_task || "—"}</dd>
          <dt>上次活动</dt><dd>{status.last_action_time ? formatTime(status.last_action_time) : "—"}</dd>
          <dt>自动运行</dt><dd>{status.auto_run_enabled ? "已开启" : "已关闭"}</dd>
        </dl>
      )}
      <div className="toolbar wrap">
        {BRAIN_ACTIONS.map((a) => (
          <button key={a.action} type="button" disabled={running !== null} onClick={() => void start(a.action)}>
            {a.label}
          </button>
        ))}
      </div>
      {running && (
        <div className="running" role="status">
          <span className="spinner" aria-hidden />
          正在运行：{BRAIN_ACTIONS.find((a) => a.action === running)?.label}…
        </div>
      )}
      <Notice notice={answer} testId="brain-answer" />
    </section>
  );
}

function SettingsCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [interval, setIntervalText] = useState("");
  const [email, setEmail] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const save = useAction();
  const mail = useAction();

  useEffect(() => {
    Promise.all([brainApi.getStatus(), brainApi.getConfig("auto_run_interval"), brainApi.getOwnerEmail()]).then(
      ([s, i, e]) => { setEnabled(s.auto_run_enabled); setIntervalText(i ?? "30"); setEmail(e ?? ""); },
      (e) => setLoadError(errorText(e)),
    );
  }, []);

  const toggle = (on: boolean) =>
    void save.run(async () => {
      await brainApi.setConfig("auto_run_enabled", autoRunText(on));
      setEnabled(on);
    }, () => (on ? "自动运行已开启" : "自动运行已关闭"));

  const saveInterval = () => {
    const text = intervalText(interval);
    if (text === null) {
      save.setOutcome({ kind: "error", text: "间隔须为不小于 0 的整数（分钟）" });
      return;
    }
    void save.run(() => brainApi.setConfig("auto_run_interval", text), () => "间隔已保存：" + text + " 分钟");
  };

  return (
    <section className="card">
      <h3>设置</h3>
      <Notice notice={errorNotice(loadError)} />
      <label className="check">
        <input type="checkbox" aria-label="自动运行" checked={enabled ?? false} disabled={enabled === null || save.busy}
          onChange={(e) => toggle(e.target.checked)} />
        <span>自动运行完整思考周期</span>
      </label>
      <div className="row">
        <Field label="间隔（分钟）">
          <input aria-label="间隔（分钟）" inputMode="numeric" value={interval} onChange={(e) => setIntervalText(e.target.value)} />
        </Field>
        <button type="button" className="inline" disabled={save.busy} onClick={saveInterval}>保存间隔</button>
      </div>
      <Notice notice={save.outcome} role="status" />
      <div className="row">
        <Field label="主人邮箱">
          <input aria-label="主人邮箱" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <button type="button" className="inline" disabled={mail.busy}
          onClick={() => void mail.run(() => brainApi.setOwnerEmail(email), () => "邮箱已保存")}>保存邮箱</button>
      </div>
      <Notice notice={mail.outcome} role="status" />
    </section>
  );
}

const ACTIVITY: { key: keyof Omit<ActivityStats, "recent_logs">; label: string }[] = [
  { key: "today_thoughts", label: "今日思考" },
  { key: "today_memories", label: "今日记忆" },
  { key: "today_actions", label: "今日行动" },
  { key: "today_todos_done", label: "今日完成待办" },
  { key: "total_memories", label: "记忆总数" },
  { key: "total_thoughts", label: "思考总数" },
  { key: "total_actions", label: "行动总数" },
  { key: "unread_notifications", label: "未读通知" },
];

function Dashboard() {
  const activity = useLoad(brainApi.getActivityStats);
  const memory = useLoad<MemoryStats>(brainApi.getMemoryStats);
  const a = activity.data;
  const m = memory.data;
  return (
    <section className="card">
      <div className="card-head">
        <h3>仪表盘</h3>
        <button type="button" className="ghost" onClick={() => { void activity.reload(); void memory.reload(); }}>刷新</button>
      </div>
      <Notice notice={errorNotice(activity.error)} />
      {a && (
        <div className="stats">
          {ACTIVITY.map((s) => (
            <div key={s.key} className="stat">
              <div className="stat-value">{a[s.key]}</div>
              <div className="stat-label">{s.label}</div>
            </div>
          ))}
        </div>
      )}
      {a && a.recent_logs.length > 0 && (
        <ul className="plain small">{a.recent_logs.map((l, i) => <li key={i}>{l}</li>)}</ul>
      )}
      <Notice notice={errorNotice(memory.error)} />
      {m && (
        <div className="small">
          <div>记忆 {m.total} 条，平均重要度 {m.avg_importance.toFixed(2)}</div>
          <div>最早 {m.oldest ? formatTime(m.oldest) : "—"}，最新 {m.newest ? formatTime(m.newest) : "—"}</div>
          {m.categories.length > 0 && (
            <div className="chips">
              {m.categories.slice(0, 30).map(([c, n]) => <span key={c} className="badge">{c} · {n}</span>)}
            </div>
          )}
        </div>
      )}
    </section>
  );
}

function VectorCard() {
  const count = useLoad(brainApi.vectorCount);
  const sync = useAction();
  return (
    <section className="card">
      <h3>向量库</h3>
      {count.error ? <Notice notice={errorNotice(count.error)} />
        : <div>向量记录：<span data-testid="vector-count">{count.data ?? "…"}</span></div>}
      <div className="toolbar">
        <button type="button" disabled={sync.busy}
          onClick={() => void sync.run(async () => { const t = await brainApi.syncVectors(); await count.reload(); return t; }, (t) => t)}>
          {sync.busy ? "同步中…" : "同步全部记忆"}
        </button>
      </div>
      <Notice notice={sync.outcome} role="status" />
    </section>
  );
}

function SummaryCard() {
  const [sessionId, setSessionId] = useState("");
  const run = useAction();
  return (
    <section className="card">
      <h3>对话摘要</h3>
      <div className="row">
        <Field label="会话 ID（留空则取下一个未总结的会话）">
          <input aria-label="会话 ID" value={sessionId} onChange={(e) => setSessionId(e.target.value)} />
        </Field>
        <button type="button" className="inline" disabled={run.busy}
          onClick={() => void run.run(() => brainApi.summarizeChat(sessionId.trim() || null), (t) => t)}>
          {run.busy ? "总结中…" : "总结到记忆"}
        </button>
      </div>
      <Notice notice={run.outcome} role="status" />
    </section>
  );
}
