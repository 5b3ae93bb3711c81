// The brain page's commands over empty stores, for the page's tests and its
// render benchmark.
import { BrainMemory } from "../brain/api";

type Handler = (args: Record<string, unknown>) => unknown;

export const IDLE = { status: "Idle", current_task: "", last_action_time: null, auto_run_enabled: true };

export function memory(over: Partial<BrainMemory>): BrainMemory {
  return { id: 1, category: "偏好", content: "喜欢喝茶", importance: 3, created_at: "2026-01-02T03:04:05+00:00",
    event_time: null, updated_at: null, ...over };
}

// The brain page's commands with empty stores; each refuses a call without
// its required key as the router does.
export function brainBackend(over: Record<string, Handler> = {}): Record<string, Handler> {
  const needs = (...keys: string[]): Handler => (a) => {
    for (const k of keys) if (a[k] === undefined) throw "invalid args";
    return null;
  };
  return {
    get_brain_status: () => IDLE,
    trigger_brain_action: (a) => { needs("action")(a); return "完成"; },
    get_brain_config: (a) => { needs("key")(a); return a.key === "auto_run_interval" ? "30" : null; },
    set_brain_config: needs("key", "value"),
    get_owner_email: () => null,
    set_owner_email: needs("email"),
    get_memory_stats: () => ({ total: 0, avg_importance: 0, oldest: null, newest: null, categories: [] }),
    get_brain_activity_stats: () => ({ today_thoughts: 0, today_memories: 0, today_actions: 0, today_todos_done: 0,
      total_memories: 0, total_thoughts: 0, total_actions: 0, unread_notifications: 0, recent_logs: [] }),
    cleanup_expired_memories: (a) => { needs("retentionDays", "minImportance")(a); return 4; },
    get_memory_category_tree: () => [],
    get_brain_memories: () => [],
    get_memories_by_category: (a) => { needs("category")(a); return []; },
    get_memories_by_category_prefix: (a) => { needs("prefix")(a); return []; },
    update_brain_memory: needs("id", "content", "importance"),
    delete_brain_memory: needs("id"),
    get_brain_todos: () => [],
    add_brain_todo: (a) => { needs("title", "priority")(a); return 1; },
    update_brain_todo: needs("id", "status"),
    delete_brain_todo: needs("id"),
    get_brain_thoughts: () => [],
    get_brain_interests: () => [],
    get_brain_actions: () => [],
    clear_brain_actions: () => 2,
    get_brain_notifications: () => [],
    get_knowledge_graph: (a) => { needs("limit")(a); return []; },
    get_vector_memory_count: () => 0,
    ...over,
  };
}

