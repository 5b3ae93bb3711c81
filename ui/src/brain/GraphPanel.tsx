import { useState } from "react";
import { errorText } from "../bridge";
import { errorNotice, formatTime, Notice, useAction, useLoad } from "../ui";
import { brainApi, BrainMemory, Entity, EntityGraph } from "./api";

const TOP = 50;

export function GraphPanel() {
  const top = useLoad(() => brainApi.getGraph(TOP));
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<Entity[] | null>(null);
  const [picked, setPicked] = useState<{ graph: EntityGraph | null; memories: BrainMemory[]; name: string } | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const search = useAction();

  const pick = async (e: Entity) => {
    setPickError(null);
    try {
      const [graph, memories] = await Promise.all([brainApi.entityGraph(e.name), brainApi.entityMemories(e.id)]);
      setPicked({ graph, memories, name: e.name });
    } catch (err) {
      setPickError(errorText(err));
    }
  };

  const list = (entities: Entity[]) => (
    <ul className="plain chips">
      {entities.map((e) => (
        <li key={e.id}>
          <button type="button" className="ghost entity" onClick={() => void pick(e)}>
            {e.name} <span className="badge">{e.entity_type}</span> <span className="badge">{e.mention_count}</span>
          </button>
        </li>
      ))}
    </ul>
  );

  return (
    <>
      <section className="card">
        <h3>搜索实体</h3>
        <div className="toolbar">
          <input aria-label="搜索实体" value={query} onChange={(e) => setQuery(e.target.value)} />
          <button type="button" disabled={search.busy || !query.trim()}
            onClick={() => void search.run(async () => setFound(await brainApi.searchEntities(query.trim(), 50)))}>搜索</button>
        </div>
        <Notice notice={search.outcome} role="status" />
        {found && (found.length === 0 ? <div className="muted">没有匹配的实体。</div> : list(found))}
      </section>
      <section className="card">
        <h3>提及最多的实体</h3>
        <Notice notice={errorNotice(top.error)} />
        {top.data && (top.data.length === 0 ? <div className="muted">知识图谱还是空的。</div> : list(top.data))}
      </section>
      <Notice notice={errorNotice(pickError)} />
      {picked && (
        <section className="card" aria-label="实体详情">
          <h3>{picked.name}</h3>
          {!picked.graph ? <div className="muted">没有这个实体。</div> : (
            <>
              {picked.graph.entity.description && <p>{picked.graph.entity.description}</p>}
              <div className="small muted">
                首次 {formatTime(picked.graph.entity.first_seen_at)} · 最近 {formatTime(picked.graph.entity.last_seen_at)}
              </div>
              <h4>关系</h4>
              {picked.graph.relations.length === 0 && <div className="muted">没有关系。</div>}
              <ul className="plain">
                {picked.graph.relations.map(([r, other]) => (
                  <li key={r.id}>
                    <span className="badge">{r.relation_type}</span> {other.name}
                    {r.description && <span className="small muted"> — {r.description}</span>}
                  </li>
                ))}
              </ul>
            </>
          )}
          <h4>相关记忆</h4>
          {picked.memories.length === 0 && <div className="muted">没有相关记忆。</div>}
          <ul className="plain memory-list">
            {picked.memories.map((m) => (
              <li key={m.id} className="memory">
                <div className="memory-meta small muted"><span className="badge">{m.category}</span></div>
                <div className="memory-content">{m.content}</div>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}
