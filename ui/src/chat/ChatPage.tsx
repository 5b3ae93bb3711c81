import { KeyboardEvent, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { Markdown } from "../Markdown";
import { ConfirmButton, errorNotice, Notice } from "../ui";
import { WechatLoop } from "../wechat/loop";
import { chatApi, StoredChatMessage, TaskStepEvent } from "./api";
import { isDataUrl, readGallery } from "./gallery";
import { PlatformTabs } from "./platformTabs";
import { ChatSession, Entry, Run } from "./session";
import { ChatTabs, isChannelTab, TabHistory } from "./tabs";
import "./chat.css";

// Which channels the back end serves; their tabs and loops run only then.
export interface ChatChannels {
  wechat?: boolean;
  feishu?: boolean;
  dingtalk?: boolean;
}

// An image of a stored message: data URLs are shown as they are, stored
// images are read back from the image store.
function GalleryImage({ src }: { src: string }) {
  const [url, setUrl] = useState<string | null>(isDataUrl(src) ? src : null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (isDataUrl(src)) return;
    let live = true;
    chatApi.readMediaFile(src).then(
      (u) => { if (live) setUrl(u); },
      () => { if (live) setFailed(true); },
    );
    return () => { live = false; };
  }, [src]);
  if (failed) return <span className="gallery-missing">[图片无法加载]</span>;
  if (!url) return <span className="gallery-loading">[图片加载中]</span>;
  return <img className="gallery-image" src={url} alt="图片" />;
}

function Gallery({ images }: { images: string[] }) {
  if (images.length === 0) return null;
  return <div className="gallery">{images.map((src, i) => <GalleryImage key={i} src={src} />)}</div>;
}

// A stored text as it is shown: its images, then the text; answers read as
// Markdown, questions as typed.
function StoredText({ content, markdown }: { content: string; markdown: boolean }) {
  const { images, text } = readGallery(content);
  return <>
    <Gallery images={images} />
    {text && (markdown ? <Markdown text={text} /> : text)}
  </>;
}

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
      {entry.content && <StoredText content={entry.content} markdown />}
      {run?.status === "error" && <Notice notice={errorNotice(run.error)} role="alert" />}
      {run && <RunStats run={run} />}
    </div>
  );
}

// A channel's conversation: shown as stored, answered by the channel.
function ChannelHistory({ history }: { history: TabHistory }) {
  const list = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [history.messages]);
  return (
    <div className="messages" ref={list} onScroll={(e) => {
      const el = e.currentTarget;
      follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    }}>
      {!history.loaded && <div className="muted">正在加载…</div>}
      {history.loaded && history.messages.length === 0 && !history.error && <div className="empty">暂无消息</div>}
      {history.messages.map((m: StoredChatMessage) =>
        m.role === "user" ? (
          <div key={m.id} className="msg msg-user">
            <div className="bubble"><StoredText content={m.content} markdown={false} /></div>
          </div>
        ) : (
          <div key={m.id} className="msg msg-assistant"><StoredText content={m.content} markdown /></div>
        ),
      )}
      <Notice notice={errorNotice(history.error)} />
    </div>
  );
}

export function ChatPage({ session, channels = {} }: { session: ChatSession; channels?: ChatChannels }) {
  const { wechat = false, feishu = false, dingtalk = false } = channels;
  const [tabs] = useState(() => {
    const t = new ChatTabs();
    // A stored tab of a channel the back end does not serve would never be
    // closed by its channel.
    for (const [kind, served] of [["wechat", wechat], ["feishu", feishu], ["dingtalk", dingtalk]] as const) {
      if (!served) t.close(kind);
    }
    return t;
  });
  const tabState = useSyncExternalStore(tabs.subscribe, tabs.getState);

  useEffect(() => {
    if (!wechat) return;
    const loop = new WechatLoop(tabs);
    void loop.mount();
    return () => loop.dispose();
  }, [tabs, wechat]);

  useEffect(() => {
    const watcher = new PlatformTabs(tabs, [...(feishu ? ["feishu" as const] : []), ...(dingtalk ? ["dingtalk" as const] : [])]);
    watcher.mount();
    return () => watcher.dispose();
  }, [tabs, feishu, dingtalk]);

  const shown = tabs.displayedTab();
  return (
    <div className="chat">
      {tabState.sessions.length > 1 && (
        <div className="tabs chat-tabs" role="tablist" aria-label="会话">
          {tabState.sessions.map((t) => (
            <button key={t.id} type="button" role="tab" aria-selected={t.id === shown.id} data-session={t.id}
              className={t.id === shown.id ? "tab active" : "tab"} onClick={() => tabs.show(t.id)}>
              {t.name}
            </button>
          ))}
        </div>
      )}
      {isChannelTab(shown) && tabState.history ? (<>
        <header className="page-head">
          <h2>{shown.name}</h2>
          <span className="muted small">消息由通道自动接收和回复</span>
        </header>
        <ChannelHistory history={tabState.history} />
      </>) : <OwnConversation session={session} />}
    </div>
  );
}

function OwnConversation({ session }: { session: ChatSession }) {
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
    <>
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
              <div className="bubble"><StoredText content={en.content} markdown={false} /></div>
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
    </>
  );
}
