import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { ConfirmButton, errorNotice, Field, formatTime, Notice, useAction, useLoad } from "../ui";
import { brainApi, BrainMemory, CategoryNode, SearchHit } from "./api";

// Rows drawn at once; the rest follow on demand so that a large store
// still opens quickly.
export const SHOWN_ROWS = 100;

type Source = { kind: "all" } | { kind: "category"; name: string } | { kind: "prefix"; prefix: string };

const sourceTitle = (s: Source) =>
  s.kind === "all" ? "全部记忆" : s.kind === "category" ? "分类：" + s.name : "前缀：" + s.prefix;

export function MemoryPanel({ capture }: { capture: boolean }) {
  const tree = useLoad(brainApi.getCategoryTree);
  const [source, setSource] = useState<Source>({ kind: "all" });
  const [rows, setRows] = useState<BrainMemory[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [shown, setShown] = useState(SHOWN_ROWS);
  const [prefix, setPrefix] = useState("");
  const seq = useRef(0);

  const load = useCallback(async (s: Source) => {
    const mine = ++seq.current;
    try {
      const got = s.kind === "all" ? await brainApi.getMemories()
        : s.kind === "category" ? await brainApi.byCategory(s.name) : await brainApi.byPrefix(s.prefix);
      if (mine !== seq.current) return;
      setRows(got);
      setListError(null);
    } catch (e) {
      if (mine === seq.current) setListError(errorText(e));
    }
  }, []);

  useEffect(() => {
    setShown(SHOWN_ROWS);
    void load(source);
  }, [source, load]);

  const changed = () => { void load(source); void tree.reload(); };

  return (
    <div className="brain-memories">
      <aside className="tree card" aria-label="分类树">
        <h3>分类</h3>
        <button type="button" className={source.kind === "all" ? "tree-node active" : "tree-node"}
          onClick={() => setSource({ kind: "all" })}>全部记忆</button>
        <Notice notice={errorNotice(tree.error)} />
        {tree.data && <Tree nodes={tree.data} selected={source.kind === "category" ? source.name : null}
          onPick={(name) => setSource({ kind: "category", name })}
          onPrefix={(p) => { setPrefix(p); setSource({ kind: "prefix", prefix: p }); }} />}
        <div className="row">
          <Field label="按分类前缀">
            <input aria-label="分类前缀" value={prefix} onChange={(e) => setPrefix(e.target.value)} />
          </Field>
          <button type="button" className="inline" disabled={!prefix.trim()}
            onClick={() => setSource({ kind: "prefix", prefix: prefix.trim() })}>查看</button>
        </div>
      </aside>
      <div className="memory-main">
        {capture && <AddMemory onAdded={changed} />}
        {capture && <SearchMemories />}
        <section className="card">
          <h3>{sourceTitle(source)}</h3>
          <Notice notice={errorNotice(listError)} />
          {rows && rows.length === 0 && <div className="muted">没有记忆。</div>}
          <ul className="plain memory-list">
            {rows?.slice(0, shown).map((m) => <MemoryRow key={m.id} memory={m} onChanged={changed} />)}
          </ul>
          {rows && rows.length > shown && (
            <button type="button" className="ghost" onClick={() => setShown(shown + SHOWN_ROWS)}>
              显示更多（还有 {rows.length - shown} 条）
            </button>
          )}
        </section>
        <Cleanup onDone={changed} />
      </div>
    </div>
  );
}

// Without stored category entries the tree is derived from the memories'
// texts: "parent-child" splits at its first hyphen and such nodes have
// negative ids, so a derived child's text is its parent's name, "-", its name.
export function categoryText(node: CategoryNode, parent: CategoryNode | null): string {
  return parent && node.id < 0 ? parent.name + "-" + node.name : node.name;
}

function Tree({ nodes, parent = null, selected, onPick, onPrefix }: {
  nodes: CategoryNode[]; parent?: CategoryNode | null; selected: string | null;
  onPick: (category: string) => void; onPrefix: (prefix: string) => void;
}) {
  return (
    <ul className="plain tree-level">
      {nodes.map((n) => <TreeNode key={n.id} node={n} parent={parent} selected={selected} onPick={onPick} onPrefix={onPrefix} />)}
    </ul>
  );
}

// Subtrees open on demand, so a large tree draws only its roots at first.
function TreeNode({ node, parent, selected, onPick, onPrefix }: {
  node: CategoryNode; parent: CategoryNode | null; selected: string | null;
  onPick: (category: string) => void; onPrefix: (prefix: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const text = categoryText(node, parent);
  return (
    <li>
      <span className="tree-row">
        {node.children.length > 0
          ? <button type="button" className="tree-toggle" aria-label={(open ? "收起 " : "展开 ") + node.name}
              aria-expanded={open} onClick={() => setOpen(!open)}>{open ? "▾" : "▸"}</button>
          : <span className="tree-toggle" />}
        <button type="button" className={text === selected ? "tree-node active" : "tree-node"} onClick={() => onPick(text)}>
          {node.icon && <span aria-hidden>{node.icon} </span>}
          {node.name}
          <span className="badge" title="本分类 / 含子分类">{node.memory_count}/{node.total_memory_count}</span>
        </button>
      </span>
      {open && (
        <>
          <button type="button" className="tree-node small muted sub" onClick={() => onPrefix(node.name)}>
            {node.name}-* 全部子分类
          </button>
          <Tree nodes={node.children} parent={node} selected={selected} onPick={onPick} onPrefix={onPrefix} />
        </>
      )}
    </li>
  );
}

function importanceOf(text: string): number | null {
  const t = text.trim();
  return /^-?\d+$/.test(t) && Math.abs(Number(t)) <= 2147483647 ? Number(t) : null;
}

function MemoryRow({ memory, onChanged }: { memory: BrainMemory; onChanged: () => void }) {
  const [editing, setEditing] = useState(false);
  const [content, setContent] = useState(memory.content);
  const [importance, setImportance] = useState(String(memory.importance));
  const act = useAction();

  const save = async () => {
    const imp = importanceOf(importance);
    if (!content.trim()) return act.setOutcome({ kind: "error", text: "内容不能为空" });
    if (imp === null) return act.setOutcome({ kind: "error", text: "重要度须为整数" });
    if (await act.run(() => brainApi.updateMemory(memory.id, content, imp))) {
      setEditing(false);
      onChanged();
    }
  };

  return (
    <li className="memory">
      <div className="memory-meta small muted">
        <span className="badge">{memory.category}</span> 重要度 {memory.importance} · {formatTime(memory.created_at)}
      </div>
      {editing ? (
        <>
          <textarea aria-label="记忆内容" value={content} onChange={(e) => setContent(e.target.value)} rows={3} />
          <div className="toolbar">
            <input aria-label="重要度" className="narrow" value={importance} onChange={(e) => setImportance(e.target.value)} />
            <button type="button" disabled={act.busy} onClick={() => void save()}>保存</button>
            <button type="button" className="ghost" onClick={() => setEditing(false)}>取消</button>
          </div>
        </>
      ) : (
        <div className="memory-content">{memory.content}</div>
      )}
      {!editing && (
        <div className="cell-actions">
          <button type="button" className="ghost" onClick={() => setEditing(true)}>编辑</button>
          <ConfirmButton className="ghost" confirmText="确认删除" disabled={act.busy}
            onConfirm={() => void act.run(() => brainApi.deleteMemory(memory.id)).then((ok) => ok && onChanged())}>
            删除
          </ConfirmButton>
        </div>
      )}
      <Notice notice={act.outcome} role="status" />
    </li>
  );
}

function AddMemory({ onAdded }: { onAdded: () => void }) {
  const [category, setCategory] = useState("");
  const [content, setContent] = useState("");
  const [importance, setImportance] = useState("3");
  const act = useAction();

  const add = async () => {
    const imp = importanceOf(importance);
    if (!content.trim()) return act.setOutcome({ kind: "error", text: "内容不能为空" });
    if (!category.trim()) return act.setOutcome({ kind: "error", text: "分类不能为空" });
    if (imp === null) return act.setOutcome({ kind: "error", text: "重要度须为整数" });
    if (await act.run(() => brainApi.addMemory(category.trim(), content, imp), (id) => "已添加记忆 #" + id)) {
      setContent("");
      onAdded();
    }
  };

  return (
    <section className="card">
      <h3>添加记忆</h3>
      <div className="row">
        <Field label="分类"><input aria-label="新记忆分类" value={category} onChange={(e) => setCategory(e.target.value)} /></Field>
        <Field label="重要度"><input aria-label="新记忆重要度" value={importance} onChange={(e) => setImportance(e.target.value)} /></Field>
      </div>
      <Field label="内容">
        <textarea aria-label="新记忆内容" rows={3} value={content} onChange={(e) => setContent(e.target.value)} />
      </Field>
      <button type="button" disabled={act.busy} onClick={() => void add()}>添加</button>
      <Notice notice={act.outcome} role="status" />
    </section>
  );
}

function SearchMemories() {
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<"semantic" | "hybrid">("hybrid");
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const act = useAction();

  const search = () => {
    if (!query.trim()) return act.setOutcome({ kind: "error", text: "请输入搜索内容" });
    void act.run(async () => {
      setHits(null);
      const got = mode === "semantic" ? await brainApi.searchSemantic(query, 20) : await brainApi.searchHybrid(query, 20);
      setHits(got);
    });
  };

  return (
    <section className="card">
      <h3>搜索记忆</h3>
      <div className="toolbar">
        <input aria-label="搜索记忆" value={query} onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => { if (e.key === "Enter") search(); }} />
        <select aria-label="搜索方式" value={mode} onChange={(e) => setMode(e.target.value as "semantic" | "hybrid")}>
          <option value="hybrid">混合检索</option>
          <option value="semantic">语义搜索</option>
        </select>
        <button type="button" disabled={act.busy} onClick={search}>{act.busy ? "搜索中…" : "搜索"}</button>
      </div>
      <Notice notice={act.outcome} role="status" />
      {hits && hits.length === 0 && <div className="muted">没有结果。</div>}
      {hits && (
        <ul className="plain memory-list">
          {hits.map((h) => (
            <li key={h.memory.id} className="memory">
              <div className="memory-meta small muted">
                <span className="badge">{h.memory.category}</span> 得分 {h.score.toFixed(4)}
                {h.semantic_score !== undefined && <> · 语义 {h.semantic_score.toFixed(4)}</>}
                {h.keyword_score !== undefined && <> · 关键词 {h.keyword_score.toFixed(4)}</>}
              </div>
              <div className="memory-content">{h.memory.content}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Cleanup({ onDone }: { onDone: () => void }) {
  const [days, setDays] = useState("90");
  const [minImportance, setMinImportance] = useState("2");
  const act = useAction();
  const d = importanceOf(days);
  const m = importanceOf(minImportance);
  const valid = d !== null && d >= 0 && m !== null;
  return (
    <section className="card">
      <h3>清理旧记忆</h3>
      <div className="row">
        <Field label="保留天数"><input aria-label="保留天数" value={days} onChange={(e) => setDays(e.target.value)} /></Field>
        <Field label="重要度不高于"><input aria-label="重要度不高于" value={minImportance} onChange={(e) => setMinImportance(e.target.value)} /></Field>
      </div>
      <p className="small muted">将删除 {valid ? d : "?"} 天前创建、重要度不高于 {valid ? m : "?"} 的记忆，无法恢复。</p>
      <ConfirmButton confirmText="确认清理" disabled={!valid || act.busy}
        onConfirm={() => void act.run(() => brainApi.cleanupExpired(d!, m!), (n) => "已删除 " + n + " 条记忆").then((ok) => ok && onDone())}>
        清理
      </ConfirmButton>
      {!valid && <div className="small muted">天数须为不小于 0 的整数，重要度须为整数</div>}
      <Notice notice={act.outcome} role="status" />
    </section>
  );
}
