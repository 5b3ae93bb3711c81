// The schema of vantrel.db and the order in which the opening creates and
// upgrades it. The order matters: every upgrade runs after the CREATE of its
// table, and the indexes on upgraded columns come after the upgrade that adds
// those columns to older files.
#include "database/impl.h"
#include "database/upgrades.h"

namespace database {

namespace {

// session_id falls back to 'default', so messages written without a session all share that one. It
// is a plain text column with no foreign key to chat_sessions, so the database accepts messages
// whose session has no row there and removes none when a session row is deleted.
constexpr const char* kChatMessages = R"(CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL DEFAULT 'default',
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
))";

// UNIQUE on content_hash lets a hash be stored once; a plain INSERT of the same hash again fails
// instead of adding a second row. The constraint also gives SQLite an index for looking a hash up.
constexpr const char* kProcessedWechatMessages =
    R"(CREATE TABLE IF NOT EXISTS processed_wechat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_hash TEXT NOT NULL UNIQUE,
    content TEXT NOT NULL,
    processed_at TEXT NOT NULL
))";

// Only id identifies a channel: two rows may share a name or a channel_type. A row inserted
// without a status starts as 'inactive'.
constexpr const char* kChannels = R"(CREATE TABLE IF NOT EXISTS channels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    channel_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'inactive',
    config TEXT,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

constexpr const char* kCronJobs = R"(CREATE TABLE IF NOT EXISTS cron_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    schedule TEXT NOT NULL,
    command TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run TEXT,
    next_run TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// started_at, completed_at, result and error may be NULL, so a task can be recorded before it has
// run. A row given only a name and created_at becomes a 'chat' task that is 'pending' at progress
// 0.
constexpr const char* kTasks = R"(CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL DEFAULT 'chat',
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    progress INTEGER NOT NULL DEFAULT 0,
    result TEXT,
    error TEXT,
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL
))";

// The DEFAULT values serve inserts that leave the columns out. CREATE TABLE IF NOT EXISTS does
// nothing to a table that already exists, so a column added only to this text would never reach an
// existing file; that takes an upgrade step.
constexpr const char* kMcpServers = R"(CREATE TABLE IF NOT EXISTS mcp_servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    server_type TEXT NOT NULL DEFAULT 'stdio',
    command TEXT NOT NULL DEFAULT '',
    args TEXT,
    env TEXT,
    working_dir TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'disconnected',
    config TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// The UNIQUE name is what the seeding relies on: it finds, updates and inserts the built-in skill
// by name, and the constraint rules out a second row for it.
constexpr const char* kSkills = R"(CREATE TABLE IF NOT EXISTS skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    category TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    config TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// The primary key on key makes INSERT OR REPLACE overwrite a setting instead of adding another
// row. value is NOT NULL, so an unset setting is either an absent row or an empty text.
constexpr const char* kAppConfig = R"(CREATE TABLE IF NOT EXISTS app_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

constexpr const char* kLogs = R"(CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level TEXT NOT NULL,
    source TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at TEXT NOT NULL
))";

// next_run may be NULL, and it is indexed together with enabled further down. run_count starts at
// 0, and nothing in the schema advances it: code that records a run has to update it.
constexpr const char* kScheduledTasks = R"(CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    task_type TEXT NOT NULL DEFAULT 'once',
    schedule TEXT NOT NULL,
    prompt TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run TEXT,
    next_run TEXT,
    last_result TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// These are the base columns only. memory_type and category_id, which are indexed later, are not
// here, so even a new file gets them from upgrade_brain_memories.
constexpr const char* kBrainMemories = R"(CREATE TABLE IF NOT EXISTS brain_memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category TEXT NOT NULL,
    content TEXT NOT NULL,
    importance INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
))";

// The index stores no copy of the text (external content); the triggers keep
// it in step with every insert, delete and update of brain_memories.
constexpr const char* kBrainMemoriesFts = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS brain_memories_fts USING fts5(
    content,
    category,
    content='brain_memories',
    content_rowid='id',
    tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS brain_memories_ai AFTER INSERT ON brain_memories BEGIN
    INSERT INTO brain_memories_fts(rowid, content, category)
    VALUES (new.id, new.content, new.category);
END;
CREATE TRIGGER IF NOT EXISTS brain_memories_ad AFTER DELETE ON brain_memories BEGIN
    INSERT INTO brain_memories_fts(brain_memories_fts, rowid, content, category)
    VALUES ('delete', old.id, old.content, old.category);
END;
CREATE TRIGGER IF NOT EXISTS brain_memories_au AFTER UPDATE ON brain_memories BEGIN
    INSERT INTO brain_memories_fts(brain_memories_fts, rowid, content, category)
    VALUES ('delete', old.id, old.content, old.category);
    INSERT INTO brain_memories_fts(rowid, content, category)
    VALUES (new.id, new.content, new.category);
END;
)";

// Uniqueness covers the pair: one name may appear under two entity types as two rows, but not
// twice under the same type. mention_count starts at 1, so the insert itself counts as the first
// mention.
constexpr const char* kMemoryEntities = R"(CREATE TABLE IF NOT EXISTS memory_entities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    description TEXT,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    UNIQUE (name, entity_type)
))";

// Deleting either entity deletes the relation, while deleting the memory keeps the relation and
// sets memory_id to NULL. That is why memory_id is nullable and the entity ids are not. SQLite
// applies these actions only on connections where foreign key enforcement is on.
constexpr const char* kMemoryRelations = R"(CREATE TABLE IF NOT EXISTS memory_relations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_entity_id INTEGER NOT NULL,
    target_entity_id INTEGER NOT NULL,
    relation_type TEXT NOT NULL,
    description TEXT,
    weight REAL NOT NULL DEFAULT 1.0,
    memory_id INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY (source_entity_id) REFERENCES memory_entities(id) ON DELETE CASCADE,
    FOREIGN KEY (target_entity_id) REFERENCES memory_entities(id) ON DELETE CASCADE,
    FOREIGN KEY (memory_id) REFERENCES brain_memories(id) ON DELETE SET NULL
))";

// The composite key allows one link per entity and memory. Its index starts with entity_id, so it
// serves lookups by entity; lookups by memory_id need idx_entity_links_memory. Deleting either
// side removes the link.
constexpr const char* kEntityMemoryLinks = R"(CREATE TABLE IF NOT EXISTS entity_memory_links (
    entity_id INTEGER NOT NULL,
    memory_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (entity_id, memory_id),
    FOREIGN KEY (entity_id) REFERENCES memory_entities(id) ON DELETE CASCADE,
    FOREIGN KEY (memory_id) REFERENCES brain_memories(id) ON DELETE CASCADE
))";

constexpr const char* kBrainThoughts = R"(CREATE TABLE IF NOT EXISTS brain_thoughts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thought_type TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT,
    created_at TEXT NOT NULL
))";

constexpr const char* kBrainTodos = R"(CREATE TABLE IF NOT EXISTS brain_todos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    description TEXT,
    priority INTEGER NOT NULL DEFAULT 2,
    status TEXT NOT NULL DEFAULT 'pending',
    source TEXT,
    created_at TEXT NOT NULL,
    due_at TEXT
))";

constexpr const char* kBrainInterests = R"(CREATE TABLE IF NOT EXISTS brain_interests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category TEXT NOT NULL,
    name TEXT NOT NULL,
    level INTEGER NOT NULL DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL
))";

constexpr const char* kBrainActions = R"(CREATE TABLE IF NOT EXISTS brain_actions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    action_type TEXT NOT NULL DEFAULT 'manual',
    content TEXT,
    related_todo_id INTEGER,
    source TEXT,
    status TEXT NOT NULL DEFAULT 'done',
    created_at TEXT NOT NULL
))";

constexpr const char* kBrainConfig = R"(CREATE TABLE IF NOT EXISTS brain_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))";

// category and enabled have defaults but no NOT NULL: the default applies when an insert omits the
// column, whereas an explicit NULL is stored as NULL.
constexpr const char* kBrainSkills = R"(CREATE TABLE IF NOT EXISTS brain_skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    category TEXT DEFAULT 'general',
    enabled INTEGER DEFAULT 1,
    installed_at TEXT NOT NULL
))";

// No ON DELETE action: a category with children cannot be deleted.
constexpr const char* kMemoryCategories = R"(CREATE TABLE IF NOT EXISTS memory_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    parent_id INTEGER,
    icon TEXT,
    color TEXT,
    description TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES memory_categories(id)
))";

// message_count is a stored number that no trigger in this schema maintains, so code that adds or
// removes chat_messages must keep it in step itself.
constexpr const char* kChatSessions = R"(CREATE TABLE IF NOT EXISTS chat_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL UNIQUE,
    title TEXT,
    message_count INTEGER DEFAULT 0,
    is_summarized INTEGER DEFAULT 0,
    summary TEXT,
    summary_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

constexpr const char* kHostedAccounts = R"(CREATE TABLE IF NOT EXISTS hosted_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    website_url TEXT NOT NULL,
    credentials TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    last_check_at TEXT,
    last_check_result TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

constexpr const char* kBrainNotifications = R"(CREATE TABLE IF NOT EXISTS brain_notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    ntype TEXT NOT NULL DEFAULT 'info',
    is_read INTEGER NOT NULL DEFAULT 0,
    source TEXT,
    created_at TEXT NOT NULL
))";

// Nothing here limits is_default to one row; that rule has to be kept by whoever writes the
// column. Omitted timestamps are filled by SQLite in UTC as "YYYY-MM-DD HH:MM:SS", without the "T"
// and offset of an RFC 3339 time.
constexpr const char* kAiModels = R"(CREATE TABLE IF NOT EXISTS ai_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    api_format TEXT NOT NULL DEFAULT 'openai',
    api_base_url TEXT NOT NULL,
    api_key TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL,
    temperature REAL NOT NULL DEFAULT 0.7,
    max_tokens INTEGER NOT NULL DEFAULT 2000,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// Each scenario has at most one model. Deleting that model keeps the scenario's row with model_id
// NULL, so a reader must handle a scenario that has no model.
constexpr const char* kAiModelRouting = R"(CREATE TABLE IF NOT EXISTS ai_model_routing (
    scenario TEXT PRIMARY KEY,
    model_id INTEGER,
    FOREIGN KEY (model_id) REFERENCES ai_models(id) ON DELETE SET NULL
))";

// For "idx_logs_level", "logs" and "level" this gives CREATE INDEX IF NOT EXISTS idx_logs_level ON
// logs(level). The parts are joined without quoting, so pass fixed identifiers only. IF NOT EXISTS
// compares just the index name: changing the column under an old name has no effect on files that
// already have the index.
std::string index(const char* name, const char* table, const char* column) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + table + "(" + column + ")";
}

}  // namespace

// Written to be run again on a file that already has its tables, since each CREATE carries IF NOT
// EXISTS. The first checked step that fails ends the function with its error. No transaction is
// opened here, so unless the caller holds one, the steps before a failure stay in the file.
Status create_schema(sql::Connection& conn, secrets::SecretBox& secrets) {
  auto run = [&](const std::string& statement) -> Status {
    auto r = conn.execute(statement);
    if (!r) return fail(r.error());
    return {};
  };
  // Runs the statements in list order and stops at the first error, so a table must stand before
  // its indexes in the list.
  auto create = [&](std::initializer_list<std::string> statements) -> Status {
    for (const auto& s : statements) {
      if (auto r = run(s); !r) return r;
    }
    return {};
  };

  if (auto s = create({kChatMessages, kProcessedWechatMessages, kChannels, kCronJobs, kTasks});
      !s) {
    return s;
  }
  // The outcome of this call is not looked at, so unlike the steps tested with !s it does not stop
  // the opening. The same holds for mark_builtin_mcp_servers and the last call of this function.
  upgrade_tasks(conn);
  if (auto s = run(kMcpServers); !s) return s;
  // Both upgrades come before mark_builtin_mcp_servers, so that it works on the table in its
  // upgraded form.
  if (auto s = upgrade_mcp_servers_columns(conn); !s) return s;
  if (auto s = upgrade_mcp_servers_builtin(conn); !s) return s;
  mark_builtin_mcp_servers(conn);
  // kBrainMemories has to be created in this batch at the latest: the triggers in the next step
  // name the table, and SQLite refuses a trigger on a table that does not exist.
  if (auto s = create({
          kSkills,
          kAppConfig,
          kLogs,
          kScheduledTasks,
          index("idx_chat_session", "chat_messages", "session_id"),
          index("idx_logs_level", "logs", "level"),
          index("idx_logs_created", "logs", "created_at"),
          index("idx_scheduled_tasks_next_run", "scheduled_tasks", "next_run"),
          index("idx_scheduled_tasks_enabled", "scheduled_tasks", "enabled"),
          kBrainMemories,
      });
      !s) {
    return s;
  }
  // The text holds four statements, so it goes through exec_batch and not through run.
  if (auto s = conn.exec_batch(kBrainMemoriesFts); !s) return s;
  // The triggers act only on changes made once they exist. Rows already in brain_memories before
  // that reach the index through this separate pass.
  if (auto s = backfill_memories_fts(conn); !s) return s;
  if (auto s = create({
          kMemoryEntities,
          kMemoryRelations,
          kEntityMemoryLinks,
          index("idx_relations_source", "memory_relations", "source_entity_id"),
          index("idx_relations_target", "memory_relations", "target_entity_id"),
          index("idx_entity_links_memory", "entity_memory_links", "memory_id"),
          kBrainThoughts,
          kBrainTodos,
          kBrainInterests,
          kBrainActions,
          kBrainConfig,
          kBrainSkills,
          kMemoryCategories,
          kChatSessions,
          kHostedAccounts,
      });
      !s) {
    return s;
  }
  // This must stay ahead of the next batch: CREATE INDEX on a column the table lacks is an error,
  // and that error would end the opening.
  if (auto s = upgrade_brain_memories(conn); !s) return s;
  if (auto s = upgrade_brain_interests(conn); !s) return s;
  if (auto s = create({
          index("idx_memory_categories_parent", "memory_categories", "parent_id"),
          index("idx_brain_memories_type", "brain_memories", "memory_type"),
          index("idx_brain_memories_category", "brain_memories", "category_id"),
          index("idx_chat_sessions_summarized", "chat_sessions", "is_summarized"),
      });
      !s) {
    return s;
  }
  if (auto s = upgrade_brain_todos(conn); !s) return s;
  if (auto s = run(index("idx_brain_todos_status", "brain_todos", "status")); !s) return s;
  if (auto s = upgrade_hosted_accounts(conn); !s) return s;
  // ai_models and its routing table are created before the final step, which works on the AI
  // configuration.
  if (auto s = create({
          kBrainNotifications,
          index("idx_brain_notifications_read", "brain_notifications", "is_read"),
          kAiModels,
          kAiModelRouting,
          index("idx_ai_models_default", "ai_models", "is_default"),
      });
      !s) {
    return s;
  }
  // Runs when all the tables above exist, and is the one step that uses secrets. A problem in it
  // does not show in the returned Status.
  migrate_legacy_ai_config_inner(conn, secrets);
  return {};
}

}  // namespace database
