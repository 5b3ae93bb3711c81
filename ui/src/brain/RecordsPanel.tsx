import { useState } from "react";
import { ConfirmButton, errorNotice, formatTime, Notice, useAction, useLoad } from "../ui";
import { brainApi, Interest } from "./api";

const wholeNumber = (text: string) => (/^-?\d+$/.test(text.trim()) ? Number(text.trim()) : null);

export function RecordsPanel() {
  return (
    <>
      <Todos />
      <Thoughts />
      <Notifications />
      <Interests />
      <Actions />
    </>
  );
}

function Thoughts() {
  const list = useLoad(() => brainApi.getThoughts(50));
  return (
    <section className="card">
      <div className="card-head">
        <h3>思考</h3>
        <button type="button" className="ghost" onClick={() => void list.reload()}>刷新</button>
      </div>
      <Notice notice={errorNotice(list.error)} />
      {list.data?.length === 0 && <div className="muted">还没有思考。</div>}
      <ul className="plain memory-list">
        {list.data?.map((t) => (
          <li key={t.id} className="memory">
            <div className="memory-meta small muted"><span className="badge">{t.thought_type}</span> {formatTime(t.created_at)}</div>
            <div className="memory-content">{t.content}</div>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Todos() {
  const list = useLoad(brainApi.getTodos);
  const [title, setTitle] = useState("");
  const [priority, setPriority] = useState("3");
  const act = useAction();
  const change = async (action: () => Promise<unknown>) => {
    if (await act.run(action)) await list.reload();
  };
  const add = async () => {
    const p = wholeNumber(priority);
    if (!title.trim()) return act.setOutcome({ kind: "error", text: "标题不能为空" });
    if (p === null) return act.setOutcome({ kind: "error", text: "优先级须为整数" });
    if (await act.run(() => brainApi.addTodo(title.trim(), p))) {
      setTitle("");
      await list.reload();
    }
  };
  return (
    <section className="card">
      <div className="card-head">
        <h3>待办</h3>
        <button type="button" className="ghost" onClick={() => void list.reload()}>刷新</button>
      </div>
      <div className="toolbar">
        <input aria-label="新待办" placeholder="待办标题" value={title} onChange={(e) => setTitle(e.target.value)} />
        <input aria-label="优先级" className="narrow" value={priority} onChange={(e) => setPriority(e.target.value)} />
        <button type="button" disabled={act.busy} onClick={() => void add()}>添加待办</button>
      </div>
      <Notice notice={act.outcome} role="status" />
      <Notice notice={errorNotice(list.error)} />
      {list.data?.length === 0 && <div className="muted">没有待办。</div>}
      <ul className="plain">
        {list.data?.map((t) => (
          <li key={t.id} className={"todo todo-" + t.status} data-testid="todo">
            <span className="todo-title">{t.title}</span>
            <span className="badge">{t.status === "completed" ? "已完成" : t.status === "pending" ? "待处理" : t.status}</span>
            <span className="badge">优先级 {t.priority}</span>
            {t.source && <span className="badge">{t.source}</span>}
            {t.description && <div className="small muted">{t.description}</div>}
            <span className="cell-actions">
              {t.status !== "completed" && (
                <button type="button" className="ghost" disabled={act.busy}
                  onClick={() => void change(() => brainApi.updateTodo(t.id, "completed"))}>完成</button>
              )}
              <ConfirmButton className="ghost" confirmText="确认删除" disabled={act.busy}
                onConfirm={() => void change(() => brainApi.deleteTodo(t.id))}>删除</ConfirmButton>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Notifications() {
  const list = useLoad(() => brainApi.getNotifications(50));
  const act = useAction();
  return (
    <section className="card">
      <div className="card-head">
        <h3>通知</h3>
        <button type="button" className="ghost" onClick={() => void list.reload()}>刷新</button>
      </div>
      <Notice notice={act.outcome} role="status" />
      <Notice notice={errorNotice(list.error)} />
      {list.data?.length === 0 && <div className="muted">没有通知。</div>}
      <ul className="plain memory-list">
        {list.data?.map((n) => (
          <li key={n.id} className={n.is_read ? "memory read" : "memory"}>
            <div className="memory-meta small muted">
              <span className="badge">{n.ntype}</span> {formatTime(n.created_at)} {n.is_read ? "已读" : "未读"}
            </div>
            <div className="todo-title">{n.title}</div>
            <div className="memory-content">{n.content}</div>
            {!n.is_read && (
              <button type="button" className="ghost" disabled={act.busy}
                onClick={() => void act.run(() => brainApi.markRead(n.id)).then((ok) => { if (ok) void list.reload(); })}>标为已读</button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function InterestRow({ interest, onChanged }: { interest: Interest; onChanged: () => void }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(interest.name);
  const [level, setLevel] = useState(String(interest.level));
  const [notes, setNotes] = useState(interest.notes ?? "");
  const act = useAction();
  const save = async () => {
    const l = wholeNumber(level);
    if (!name.trim()) return act.setOutcome({ kind: "error", text: "名称不能为空" });
    if (l === null) return act.setOutcome({ kind: "error", text: "程度须为整数" });
    if (await act.run(() => brainApi.updateInterest(interest.id, name.trim(), l, notes || null))) {
      setEditing(false);
      onChanged();
    }
  };
  return (
    <li className="memory">
      {editing ? (
        <div className="toolbar wrap">
          <input aria-label="兴趣名称" value={name} onChange={(e) => setName(e.target.value)} />
          <input aria-label="兴趣程度" className="narrow" value={level} onChange={(e) => setLevel(e.target.value)} />
          <input aria-label="备注" placeholder="备注" value={notes} onChange={(e) => setNotes(e.target.value)} />
          <button type="button" disabled={act.busy} onClick={() => void save()}>保存</button>
          <button type="button" className="ghost" onClick={() => setEditing(false)}>取消</button>
        </div>
      ) : (
        <>
          <span className="badge">{interest.category}</span> <span className="todo-title">{interest.name}</span>
          <span className="badge">程度 {interest.level}</span>
          <span className="badge">{interest.source}</span>
          {interest.notes && <div className="small muted">{interest.notes}</div>}
          <span className="cell-actions">
            <button type="button" className="ghost" onClick={() => setEditing(true)}>编辑</button>
            <ConfirmButton className="ghost" confirmText="确认删除" disabled={act.busy}
              onConfirm={() => void act.run(() => brainApi.deleteInterest(interest.id)).then((ok) => ok && onChanged())}>删除</ConfirmButton>
          </span>
        </>
      )}
      <Notice notice={act.outcome} role="status" />
    </li>
  );
}

function Interests() {
  const list = useLoad(brainApi.getInterests);
  const [category, setCategory] = useState("");
  const [name, setName] = useState("");
  const [level, setLevel] = useState("5");
  const act = useAction();
  const add = async () => {
    const l = wholeNumber(level);
    if (!category.trim() || !name.trim()) return act.setOutcome({ kind: "error", text: "分类和名称不能为空" });
    if (l === null) return act.setOutcome({ kind: "error", text: "程度须为整数" });
    if (await act.run(() => brainApi.addInterest(category.trim(), name.trim(), l))) {
      setName("");
      await list.reload();
    }
  };
  return (
    <section className="card">
      <h3>兴趣</h3>
      <div className="toolbar wrap">
        <input aria-label="新兴趣分类" placeholder="分类" value={category} onChange={(e) => setCategory(e.target.value)} />
        <input aria-label="新兴趣名称" placeholder="名称" value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="新兴趣程度" className="narrow" value={level} onChange={(e) => setLevel(e.target.value)} />
        <button type="button" disabled={act.busy} onClick={() => void add()}>添加兴趣</button>
      </div>
      <Notice notice={act.outcome} role="status" />
      <Notice notice={errorNotice(list.error)} />
      {list.data?.length === 0 && <div className="muted">没有兴趣。</div>}
      <ul className="plain">
        {list.data?.map((i) => <InterestRow key={i.id} interest={i} onChanged={() => void list.reload()} />)}
      </ul>
    </section>
  );
}

function Actions() {
  const list = useLoad(brainApi.getActions);
  const [days, setDays] = useState("30");
  const act = useAction();
  const d = wholeNumber(days);
  const valid = d !== null && d >= 0;
  return (
    <section className="card">
      <div className="card-head">
        <h3>行动记录</h3>
        <button type="button" className="ghost" onClick={() => void list.reload()}>刷新</button>
      </div>
      <div className="toolbar">
        <span>清除</span>
        <input aria-label="清除天数" className="narrow" value={days} onChange={(e) => setDays(e.target.value)} />
        <span>天前的行动</span>
        <ConfirmButton className="ghost" confirmText="确认清除" disabled={!valid || act.busy}
          onConfirm={() => void act.run(() => brainApi.clearActions(d!), (n) => "已清除 " + n + " 条行动").then((ok) => { if (ok) void list.reload(); })}>
          清除
        </ConfirmButton>
      </div>
      {!valid && <div className="small muted">天数须为不小于 0 的整数</div>}
      <Notice notice={act.outcome} role="status" />
      <Notice notice={errorNotice(list.error)} />
      {list.data?.length === 0 && <div className="muted">没有行动。</div>}
      <ul className="plain memory-list">
        {list.data?.map((a) => (
          <li key={a.id} className="memory">
            <div className="memory-meta small muted">
              <span className="badge">{a.action_type}</span> {a.status} · {formatTime(a.created_at)}
            </div>
            <div className="todo-title">{a.title}</div>
            {a.content && <div className="memory-content">{a.content}</div>}
          </li>
        ))}
      </ul>
    </section>
  );
}
