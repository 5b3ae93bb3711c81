// Typed wrappers over the brain, memory and vector commands. Argument keys
// are lower camel case; records keep the back end's snake_case keys.
import { invoke } from "../bridge";

export interface BrainStatus {
  status: string;
  current_task: string | null;
  last_action_time: string | null;
  auto_run_enabled: boolean;
}

export interface BrainMemory {
  id: number;
  category: string;
  content: string;
  importance: number;
  created_at: string;
  event_time: string | null;
  updated_at: string | null;
}

export interface MemoryStats {
  total: number;
  avg_importance: number;
  oldest: string | null;
  newest: string | null;
  categories: [string, number][];
}

export interface ActivityStats {
  today_thoughts: number;
  today_memories: number;
  today_actions: number;
  today_todos_done: number;
  total_memories: number;
  total_thoughts: number;
  total_actions: number;
  unread_notifications: number;
  recent_logs: string[];
}

export interface CategoryNode {
  id: number;
  name: string;
  icon: string | null;
  color: string | null;
  description: string | null;
  memory_count: number;
  total_memory_count: number;
  children: CategoryNode[];
}

export interface Thought {
  id: number;
  thought_type: string;
  content: string;
  source: string | null;
  created_at: string;
}

export interface Todo {
  id: number;
  title: string;
  description: string | null;
  priority: number;
  status: string;
  source: string | null;
  todo_type: string | null;
  created_at: string;
  due_at: string | null;
}

export interface Interest {
  id: number;
  category: string;
  name: string;
  level: number;
  notes: string | null;
  source: string;
  ai_weight: number;
}

export interface BrainAction {
  id: number;
  title: string;
  action_type: string;
  content: string | null;
  related_todo_id: number | null;
  source: string | null;
  status: string;
  created_at: string;
}

export interface BrainNotification {
  id: number;
  title: string;
  content: string;
  ntype: string;
  is_read: boolean;
  source: string | null;
  created_at: string;
}

export interface Entity {
  id: number;
  name: string;
  entity_type: string;
  description: string | null;
  first_seen_at: string;
  last_seen_at: string;
  mention_count: number;
}

export interface Relation {
  id: number;
  source_entity_id: number;
  target_entity_id: number;
  relation_type: string;
  description: string | null;
  weight: number;
  memory_id: number | null;
  created_at: string;
}

export interface EntityGraph {
  entity: Entity;
  relations: [Relation, Entity][];
}

export interface VectorMemory {
  id: number;
  content: string;
  category: string;
  importance: number;
  created_at: string;
}

export interface SearchHit {
  memory: VectorMemory;
  score: number;
  semantic_score?: number;
  keyword_score?: number;
}

// The steps the page offers; "think" runs the whole cycle.
export const BRAIN_ACTIONS: { action: string; label: string }[] = [
  { action: "think", label: "完整思考周期" },
  { action: "todo", label: "检查待办" },
  { action: "learn", label: "学习" },
  { action: "notify_judge", label: "通知判断" },
  { action: "summarize", label: "总结对话" },
  { action: "memory_review", label: "回顾记忆" },
];

export const brainApi = {
  getStatus: () => invoke<BrainStatus>("get_brain_status"),
  trigger: (action: string) => invoke<string>("trigger_brain_action", { action }),
  getConfig: (key: string) => invoke<string | null>("get_brain_config", { key }),
  setConfig: (key: string, value: string) => invoke<null>("set_brain_config", { key, value }),
  getOwnerEmail: () => invoke<string | null>("get_owner_email"),
  setOwnerEmail: (email: string) => invoke<null>("set_owner_email", { email }),
  getMemoryStats: () => invoke<MemoryStats>("get_memory_stats"),
  getActivityStats: () => invoke<ActivityStats>("get_brain_activity_stats"),
  cleanupExpired: (retentionDays: number, minImportance: number) =>
    invoke<number>("cleanup_expired_memories", { retentionDays, minImportance }),

  getCategoryTree: () => invoke<CategoryNode[]>("get_memory_category_tree"),
  getMemories: () => invoke<BrainMemory[]>("get_brain_memories"),
  byCategory: (category: string) => invoke<BrainMemory[]>("get_memories_by_category", { category }),
  byPrefix: (prefix: string) => invoke<BrainMemory[]>("get_memories_by_category_prefix", { prefix }),
  addMemory: (category: string, content: string, importance: number) =>
    invoke<number>("add_brain_memory", { category, content, importance }),
  updateMemory: (id: number, content: string, importance: number) =>
    invoke<null>("update_brain_memory", { id, content, importance }),
  deleteMemory: (id: number) => invoke<null>("delete_brain_memory", { id }),
  searchSemantic: (query: string, limit: number) => invoke<SearchHit[]>("search_memories_semantic", { query, limit }),
  searchHybrid: (query: string, limit: number) => invoke<SearchHit[]>("search_memories_hybrid", { query, limit }),
  summarizeChat: (sessionId: string | null) =>
    invoke<string>("summarize_chat_to_memory", sessionId ? { sessionId } : {}),

  getThoughts: (limit: number) => invoke<Thought[]>("get_brain_thoughts", { limit }),
  getTodos: () => invoke<Todo[]>("get_brain_todos"),
  addTodo: (title: string, priority: number) => invoke<number>("add_brain_todo", { title, priority, source: "manual" }),
  updateTodo: (id: number, status: string) => invoke<null>("update_brain_todo", { id, status }),
  deleteTodo: (id: number) => invoke<null>("delete_brain_todo", { id }),
  getInterests: () => invoke<Interest[]>("get_brain_interests"),
  addInterest: (category: string, name: string, level: number) =>
    invoke<number>("add_brain_interest", { category, name, level }),
  updateInterest: (id: number, name: string, level: number, notes: string | null) =>
    invoke<null>("update_brain_interest", { id, name, level, notes }),
  deleteInterest: (id: number) => invoke<null>("delete_brain_interest", { id }),
  getActions: () => invoke<BrainAction[]>("get_brain_actions"),
  clearActions: (days: number) => invoke<number>("clear_brain_actions", { days }),
  getNotifications: (limit: number) => invoke<BrainNotification[]>("get_brain_notifications", { limit }),
  markRead: (id: number) => invoke<null>("mark_notification_read", { id }),

  getGraph: (limit: number) => invoke<Entity[]>("get_knowledge_graph", { limit }),
  searchEntities: (query: string, limit: number) => invoke<Entity[]>("search_knowledge_entities", { query, limit }),
  entityGraph: (entityName: string) => invoke<EntityGraph | null>("get_entity_subgraph", { entityName }),
  entityMemories: (entityId: number) => invoke<BrainMemory[]>("get_entity_related_memories", { entityId }),

  vectorCount: () => invoke<number>("get_vector_memory_count"),
  syncVectors: () => invoke<string>("sync_all_memories_to_vector"),
};

// The scheduler reads the switch as on only for the exact text "true", and
// the interval as whole minutes.
export const autoRunText = (on: boolean) => (on ? "true" : "false");

export function intervalText(input: string): string | null {
  const t = input.trim();
  return /^\d+$/.test(t) ? String(Number(t)) : null;
}
