import { KeyboardEvent, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { Markdown } from "../Markdown";
import { ConfirmButton, errorNotice, Notice } from "../ui";
import { TaskStepEvent } from "./api";
import { ChatSession, Entry, Run } from "./session";
import "./chat.css";

const STATUS_TEXT: Record<string, string> = { running: "进行中", error: "出错", completed: "完成" };

// Steps report "running" as they happen; once the turn is over that badge
// says nothing, so only other statuses stay visible.
function Step({ step, active }: { step: TaskStepEvent; active: boolean }) {
  const badge = active || step.status !== "running";
  return (
    <li className={"step step-" + (step.status === "error" ? "error" : "ok")}>
      <div className="step-head">
        <span className="step-name">{step.name}</span>
        {badge && <span className="badge">{STATUS_TEXT[step.status] ?? step.status}</span>}
      </div>
      {step.input != null && (
        <details>
          <summary>输入</summary>
          <pre className="plain">{step.input}</pre>
        </details>
      )}
      {step.output != null && step.output !== "" && (
        <details>
          <summary>输出</summary>
          <pre className="plain">{step.output}</pre>
        </details>
      )}
    </li>
  );
}

function RunStats({ run }: { run: Run }) {
  const c = run.complete;
  if (!c) return null;
  const parts = [
    c.model ? `模型 ${c.model}` : null,
    `${c.total_tokens ?? "—"} tokens`,
    `${c.iterations} 轮`,
    c.duration_ms < 1000 ? `耗时 ${c.duration_ms} 毫秒` : `耗时 ${(c.duration_ms / 1000).toFixed(1)} 秒`,
    c.tool_calls.length ? `工具 ${c.tool_calls.join("、")}` : null,
  ].filter(Boolean);
  return <div className="run-stats">{parts.join(" · ")}</div>;
}

function AssistantEntry({ entry }: { entry: Entry }) {
  const run = entry.run;
  const active = run && (run.status === "running" || run.status === "stopping");
  return (
    <div className="msg msg-assistant">
      {run && run.steps.length > 0 && (
        <details className="steps" open={active}>
          <summary>
            执行过程 · {run.steps.length} 步{active && <span className="spinner" aria-hidden />}
          </summary>
          <ol>
            {run.steps.map((s, i) => <Step key={i} step={s} active={!!active} />)}
          </ol>
        </details>
      )}
      {active && run.steps.length === 0 && <div className="muted">正在思考<span className="spinner" aria-hidden /></div>}
      {entry.content && <Markdown text={entry.content} />}
      {run?.status === "error" && <Notice notice={errorNotice(run.error)} role="alert" />}
      {run && <RunStats run={run} />}
    </div>
  );
}

export function ChatPage({ session }: { session: ChatSession }) {
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [draft, setDraft] = useState("");
  const list = useRef<HTMLDivElement>(null);
  // Follow new output only while the reader is at the bottom.
  const follow = useRef(true);
  const running = session.current();

  useLayoutEffect(() => {
    const el = list.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [state.entries]);

  const send = () => {
    if (!draft.trim() || running) return;
    follow.current = true;
    void session.send(draft);
    setDraft("");
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // Enter sends; Shift+Enter breaks the line; Enter that ends an input
    // method's composition only confirms the characters.
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div className="chat">
      <header className="page-head">
        <h2>聊天</h2>
        <ConfirmButton className="ghost" confirmText="确认清空" disabled={!!running || state.entries.length === 0}
          onConfirm={() => void session.clear()}>
          清空对话
        </ConfirmButton>
      </header>
      <div className="messages" ref={list} onScroll={(e) => {
        const el = e.currentTarget;
        follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      }}>
        {!state.loaded && <div className="muted">正在加载…</div>}
        {state.loaded && state.entries.length === 0 && <div className="empty">有什么可以帮你？</div>}
        {state.entries.map((en) =>
          en.role === "user" ? (
            <div key={en.key} className="msg msg-user">
              <div className="bubble">{en.content}</div>
            </div>
          ) : (
            <AssistantEntry key={en.key} entry={en} />
          ),
        )}
      </div>
      <Notice notice={errorNotice(state.notice)} />
      <div className="composer">
        <textarea
          aria-label="消息"
          placeholder="输入消息，Enter 发送，Shift+Enter 换行"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
          rows={3}
        />
        {running ? (
          <button type="button" className="danger" disabled={running.status === "stopping"} onClick={() => void session.stop()}>
            {running.status === "stopping" ? "正在停止…" : "停止"}
          </button>
        ) : (
          <button type="button" className="primary" disabled={!draft.trim()} onClick={send}>
            发送
          </button>
        )}
      </div>
    </div>
  );
}
