// The file a first start creates, and what a second open leaves alone.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::lines;

// Columns as "name TYPE [NN] [=default] [pk]", in table order.
struct TableLayout {
  const char* name;
  // Compared as one string with what describe_columns returns, so order, spacing and the quotes
  // around text defaults all count.
  const char* columns;
};

// The expected tables, in the order the schema creates them. A new table needs its entry at the
// matching place and a new column its text at the matching position, or the layout test fails.
const TableLayout kTables[] = {
    {"chat_messages",
     "id INTEGER pk, session_id TEXT NN ='default', role TEXT NN, content TEXT NN, "
     "created_at TEXT NN"},
    {"processed_wechat_messages",
     "id INTEGER pk, content_hash TEXT NN, content TEXT NN, processed_at TEXT NN"},
    {"channels",
     "id INTEGER pk, name TEXT NN, channel_type TEXT NN, status TEXT NN ='inactive', config TEXT, "
     "description TEXT, created_at TEXT NN, updated_at TEXT NN"},
    {"cron_jobs",
     "id INTEGER pk, name TEXT NN, schedule TEXT NN, command TEXT NN, enabled INTEGER NN =1, "
     "last_run TEXT, next_run TEXT, created_at TEXT NN, updated_at TEXT NN"},
    {"tasks",
     "id INTEGER pk, task_type TEXT NN ='chat', name TEXT NN, status TEXT NN ='pending', "
     "progress INTEGER NN =0, result TEXT, error TEXT, started_at TEXT, completed_at TEXT, "
     "created_at TEXT NN"},
    {"mcp_servers",
     "id INTEGER pk, name TEXT NN, description TEXT, server_type TEXT NN ='stdio', "
     "command TEXT NN ='', args TEXT, env TEXT, working_dir TEXT, enabled INTEGER NN =1, "
     "status TEXT NN ='disconnected', config TEXT, created_at TEXT NN, updated_at TEXT NN, "
     "is_builtin INTEGER =0"},
    {"skills",
     "id INTEGER pk, name TEXT NN, description TEXT, category TEXT, enabled INTEGER NN =1, "
     "config TEXT, created_at TEXT NN, updated_at TEXT NN"},
    {"app_config", "key TEXT pk, value TEXT NN, updated_at TEXT NN"},
    {"logs",
     "id INTEGER pk, level TEXT NN, source TEXT NN, message TEXT NN, created_at TEXT NN"},
    {"scheduled_tasks",
     "id INTEGER pk, name TEXT NN, task_type TEXT NN ='once', schedule TEXT NN, prompt TEXT NN, "
     "enabled INTEGER NN =1, last_run TEXT, next_run TEXT, last_result TEXT, "
     "run_count INTEGER NN =0, created_at TEXT NN, updated_at TEXT NN"},
    {"brain_memories",
     "id INTEGER pk, category TEXT NN, content TEXT NN, importance INTEGER NN =1, "
     "created_at TEXT NN, memory_type TEXT ='general', source_url TEXT, source_session_id TEXT, "
     "is_vectorized INTEGER =0, category_id INTEGER, event_time TEXT, updated_at TEXT"},
    {"memory_entities",
     "id INTEGER pk, name TEXT NN, entity_type TEXT NN, description TEXT, first_seen_at TEXT NN, "
     "last_seen_at TEXT NN, mention_count INTEGER NN =1"},
    {"memory_relations",
     "id INTEGER pk, source_entity_id INTEGER NN, target_entity_id INTEGER NN, "
     "relation_type TEXT NN, description TEXT, weight REAL NN =1.0, memory_id INTEGER, "
     "created_at TEXT NN"},
    {"entity_memory_links", "entity_id INTEGER NN pk, memory_id INTEGER NN pk, created_at TEXT NN"},
    {"brain_thoughts",
     "id INTEGER pk, thought_type TEXT NN, content TEXT NN, source TEXT, created_at TEXT NN"},
    {"brain_todos",
     "id INTEGER pk, title TEXT NN, description TEXT, priority INTEGER NN =2, "
     "status TEXT NN ='pending', source TEXT, created_at TEXT NN, due_at TEXT, "
     "todo_type TEXT ='general', completed_at TEXT"},
    {"brain_interests",
     "id INTEGER pk, category TEXT NN, name TEXT NN, level INTEGER NN =1, notes TEXT, "
     "created_at TEXT NN, ai_weight REAL =1.0, source TEXT ='user', last_mentioned_at TEXT"},
    {"brain_actions",
     "id INTEGER pk, title TEXT NN, action_type TEXT NN ='manual', content TEXT, "
     "related_todo_id INTEGER, source TEXT, status TEXT NN ='done', created_at TEXT NN"},
    {"brain_config", "key TEXT pk, value TEXT NN"},
    {"brain_skills",
     "id INTEGER pk, name TEXT NN, description TEXT, category TEXT ='general', "
     "enabled INTEGER =1, installed_at TEXT NN"},
    {"memory_categories",
     "id INTEGER pk, name TEXT NN, parent_id INTEGER, icon TEXT, color TEXT, description TEXT, "
     "created_at TEXT NN"},
    {"chat_sessions",
     "id INTEGER pk, session_id TEXT NN, title TEXT, message_count INTEGER =0, "
     "is_summarized INTEGER =0, summary TEXT, summary_at TEXT, created_at TEXT NN, "
     "updated_at TEXT NN"},
    {"hosted_accounts",
     "id INTEGER pk, name TEXT NN, website_url TEXT NN, credentials TEXT, "
     "status TEXT NN ='pending', last_check_at TEXT, last_check_result TEXT, created_at TEXT NN, "
     "updated_at TEXT NN, account_type TEXT ='custom', platform TEXT"},
    {"brain_notifications",
     "id INTEGER pk, title TEXT NN, content TEXT NN, ntype TEXT NN ='info', "
     "is_read INTEGER NN =0, source TEXT, created_at TEXT NN"},
    {"ai_models",
     "id INTEGER pk, name TEXT NN, api_format TEXT NN ='openai', api_base_url TEXT NN, "
     "api_key TEXT NN ='', model TEXT NN, temperature REAL NN =0.7, max_tokens INTEGER NN =2000, "
     "is_default INTEGER NN =0, created_at TEXT NN =datetime('now'), "
     "updated_at TEXT NN =datetime('now')"},
    {"ai_model_routing", "scenario TEXT pk, model_id INTEGER"},
};

// Renders a table's columns in the notation of kTables, one output line per column, joined with
// commas. A default is shown as its SQL text, so a string keeps its quotes, as in status TEXT NN
// ='inactive'. Each column of a composite key is marked pk, as both are in entity_memory_links.
// The table name is pasted into the query, so it must not contain a quote.
std::string describe_columns(const Fresh& f, const std::string& table) {
  // The column name notnull is quoted because SQLite also has it as a keyword.
  auto out = f.cli(
      "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END"
      " || CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END"
      " || CASE WHEN pk > 0 THEN ' pk' ELSE '' END FROM pragma_table_info('" +
      table + "') ORDER BY cid;");
  std::string joined;
  for (const auto& l : lines(out)) joined += (joined.empty() ? "" : ", ") + l;
  // SQLite keeps a parenthesised default expression with its parentheses.
  for (std::string p = "=(datetime('now'))"; joined.find(p) != std::string::npos;) {
    // The replacement no longer contains the text searched for, so the loop ends. It has to be a
    // loop because ai_models has two such columns.
    joined.replace(joined.find(p), p.size(), "=datetime('now')");
  }
  return joined;
}

TEST(Schema, FreshHomeHasEveryTableWithColumnsInOrder) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // Leaves out SQLite's own tables and the full-text table with its helper tables. Sorting by
  // rowid gives the order of creation in a fresh file.
  auto names = lines(f.cli(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
      " AND name NOT LIKE 'brain_memories_fts%' ORDER BY rowid;"));
  std::vector<std::string> expected;
  for (const auto& t : kTables) expected.push_back(t.name);
  // Only an expectation, so the columns are still compared when the list of names differs.
  EXPECT_EQ(names, expected) << "tables, in creation order";
  for (const auto& t : kTables) {
    // A table that does not exist has no columns to report, so it shows up here as an empty
    // description under its name.
    EXPECT_EQ(describe_columns(f, t.name), t.columns) << t.name;
  }
  // Every integer id is AUTOINCREMENT, so ids are never reused.
  auto plain_ids = f.cli(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%id INTEGER PRIMARY KEY%'"
      " AND sql NOT LIKE '%id INTEGER PRIMARY KEY AUTOINCREMENT%'"
      " AND name NOT LIKE 'brain_memories_fts%';");
  // Compares the text of the CREATE statements, so a table counts only when its id is spelled this
  // way. Tables keyed by text, such as app_config, do not match and are no concern here.
  EXPECT_EQ(plain_ids, "");
}

// Reads the declarations only. What the references do when rows are deleted is tried out in
// ReferencesAreEnforced.
TEST(Schema, IndexesUniquesAndReferences) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // SQLite keeps no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY, so that
  // condition leaves just the named ones. An index over two columns would give two lines.
  auto indexes = f.cli(
      "SELECT m.name || ' ' || m.tbl_name || '(' || i.name || ')' FROM sqlite_master m,"
      " pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name;");
  EXPECT_EQ(indexes,
            "idx_ai_models_default ai_models(is_default)\n"
            "idx_brain_memories_category brain_memories(category_id)\n"
            "idx_brain_memories_type brain_memories(memory_type)\n"
            "idx_brain_notifications_read brain_notifications(is_read)\n"
            "idx_brain_todos_status brain_todos(status)\n"
            "idx_chat_session chat_messages(session_id)\n"
            "idx_chat_sessions_summarized chat_sessions(is_summarized)\n"
            "idx_entity_links_memory entity_memory_links(memory_id)\n"
            "idx_logs_created logs(created_at)\n"
            "idx_logs_level logs(level)\n"
            "idx_memory_categories_parent memory_categories(parent_id)\n"
            "idx_relations_source memory_relations(source_entity_id)\n"
            "idx_relations_target memory_relations(target_entity_id)\n"
            "idx_scheduled_tasks_enabled scheduled_tasks(enabled)\n"
            "idx_scheduled_tasks_next_run scheduled_tasks(next_run)\n");
  // Joins each named index to its entry in the table's index list and counts those marked unique.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM sqlite_master m, pragma_index_list(m.tbl_name) l"
                  " WHERE m.type = 'index' AND m.sql IS NOT NULL AND l.name = m.name AND l.\"unique\";"),
            "0\n")
      << "the named indexes are plain";

  // Origin u marks an index that comes from a UNIQUE constraint, which leaves out primary keys and
  // named indexes. Grouping by index puts the columns of one constraint together: an entity is
  // unique by name and type as a pair, not by name alone.
  auto uniques = f.cli(
      "SELECT t.name || '(' || group_concat(ii.name, ',') || ')' FROM sqlite_master t,"
      " pragma_index_list(t.name) l, pragma_index_info(l.name) ii"
      " WHERE t.type = 'table' AND l.origin = 'u' GROUP BY t.name, l.name ORDER BY t.name;");
  EXPECT_EQ(uniques,
            "brain_skills(name)\nchat_sessions(session_id)\nmemory_entities(name,entity_type)\n"
            "processed_wechat_messages(content_hash)\nskills(name)\n");

  // The words from, to and table are SQL keywords, so these column names have to be quoted.
  auto refs = f.cli(
      "SELECT t.name || '.' || k.\"from\" || ' -> ' || k.\"table\" || '.' || k.\"to\" || ' '"
      " || k.on_delete FROM sqlite_master t, pragma_foreign_key_list(t.name) k"
      " WHERE t.type = 'table' ORDER BY t.name, k.\"from\";");
  // NO ACTION is what SQLite reports when no delete rule is declared. For categories it means that
  // a parent with children cannot be deleted.
  EXPECT_EQ(refs,
            "ai_model_routing.model_id -> ai_models.id SET NULL\n"
            "entity_memory_links.entity_id -> memory_entities.id CASCADE\n"
            "entity_memory_links.memory_id -> brain_memories.id CASCADE\n"
            "memory_categories.parent_id -> memory_categories.id NO ACTION\n"
            "memory_relations.memory_id -> brain_memories.id SET NULL\n"
            "memory_relations.source_entity_id -> memory_entities.id CASCADE\n"
            "memory_relations.target_entity_id -> memory_entities.id CASCADE\n");
}

TEST(Schema, FullTextTableAndTriggers) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto sql = f.cli("SELECT sql FROM sqlite_master WHERE name = 'brain_memories_fts';");
  // Looks for each part on its own, so the layout of the statement and the order of its options
  // may change freely.
  for (const char* part : {"USING fts5(", "content,", "category,", "content='brain_memories'",
                           "content_rowid='id'", "tokenize='unicode61'"}) {
    EXPECT_NE(sql.find(part), std::string::npos) << part << " in " << sql;
  }
  // A full-text table with external content does not follow its source table by itself. These
  // three triggers keep the two in step, and the statements below exercise each of them.
  EXPECT_EQ(f.cli("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger'"
                  " ORDER BY rowid;"),
            "brain_memories_ai brain_memories\nbrain_memories_ad brain_memories\n"
            "brain_memories_au brain_memories\n");

  auto& db = *f.db;
  // Counts the rows the index finds for a query. The text goes between single quotes, so it must
  // not contain one; a prefix such as category: limits the search to that column.
  auto hits = [&](const std::string& query) {
    return dbtest::must(db.query_scalar(
        "SELECT COUNT(*) FROM brain_memories_fts WHERE brain_memories_fts MATCH '" + query + "'"));
  };
  // Written as raw SQL, so that nothing but the trigger can have filled the index.
  dbtest::must(db.execute_raw(
      "INSERT INTO brain_memories (category, content, created_at) VALUES ('travel', 'lisbon trams', 't')"));
  EXPECT_EQ(hits("lisbon"), 1);
  EXPECT_EQ(hits("category:travel"), 1);
  dbtest::must(db.execute_raw("UPDATE brain_memories SET content = 'porto bridges'"));
  // The old words have to leave the index with the old text, or the row would still be found by
  // content it no longer has.
  EXPECT_EQ(hits("lisbon"), 0);
  EXPECT_EQ(hits("porto"), 1);
  // An update of another column re-indexes the row too: the index stays whole.
  dbtest::must(db.execute_raw("UPDATE brain_memories SET importance = 5"));
  EXPECT_EQ(hits("porto"), 1);
  // This helper table holds one row for each indexed row, so a count of 1 shows that the two
  // updates neither doubled the entry nor lost it.
  EXPECT_EQ(dbtest::must(db.query_scalar("SELECT COUNT(*) FROM brain_memories_fts_docsize")), 1);
  dbtest::must(db.execute_raw("DELETE FROM brain_memories"));
  EXPECT_EQ(hits("porto"), 0);
  // Shows that the entry itself is gone, which a search for one word could not prove.
  EXPECT_EQ(dbtest::must(db.query_scalar("SELECT COUNT(*) FROM brain_memories_fts_docsize")), 0);
  // The index holds no copy of the text.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM sqlite_master WHERE name = 'brain_memories_fts_content';"),
            "0\n");
}

TEST(Schema, PrivateDirectoryFileAndKey) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // A setting is written first, so the modes are read from files that have been in use and not
  // just created.
  dbtest::must(f.db->set_config("ai_api_key", "sk-private"));
  // Keeps the nine permission bits and drops the file type, so a regular file with mode 0100600
  // gives 0600. If stat fails, the zeroed structure gives 0, which matches none of the expected
  // modes.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A directory needs the execute bit to be entered, hence 0700 here against 0600 for the files.
  EXPECT_EQ(mode(f.home.config_dir()), 0700u);
  EXPECT_EQ(mode(f.file), 0600u);
  EXPECT_EQ(mode(f.home.config_dir() / "secret.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(f.home.config_dir() / "secret.key"), 32u);
}

TEST(Schema, SecondOpenChangesNothing) {
  Fresh f;
  ASSERT_TRUE(f.db);
  dbtest::must(f.db->add_log(database::LogLevel::info, "test", "kept"));
  dbtest::must(f.db->set_config("brave_api_key", "BSA-secret"));
  // The dump holds the schema and every row, so a default row added twice or a stamp written again
  // by the second open would show.
  const std::string before = f.cli(".dump");
  // Closes the first database, so that the second open meets the file as a later start would. The
  // home directory stays, because f still holds it.
  f.db.reset();
  auto again = database::Database::open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.cli(".dump"), before);
}

// execute_raw answers with the number of rows it changed and query_scalar with one integer, the
// first column of the first row.
TEST(Schema, RawStatements) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Matching no row is a success with a count of 0.
  EXPECT_EQ(dbtest::must(db.execute_raw("DELETE FROM logs")), 0u);
  for (int i = 0; i < 3; ++i) dbtest::must(db.add_log(database::LogLevel::info, "t", "m"));
  EXPECT_EQ(dbtest::must(db.query_scalar("SELECT COUNT(*) FROM logs")), 3);
  EXPECT_EQ(dbtest::must(db.execute_raw("DELETE FROM logs")), 3u);
  EXPECT_EQ(dbtest::must(db.query_scalar("SELECT COUNT(*) FROM logs")), 0);

  struct Case {
    const char* sql;
    const char* error;
  };
  // The first case needs the logs table empty, which the delete above sees to. Text and NULL are
  // refused rather than turned into a number, and the message names the column, which for a bare
  // 'x' is the expression itself.
  const Case scalar_errors[] = {
      {"SELECT id FROM logs", "Query returned no rows"},
      {"SELECT 'x'", "Invalid column type Text at index: 0, name: 'x'"},
      {"SELECT NULL AS n", "Invalid column type Null at index: 0, name: n"},
      {"SELECT * FROM no_such_table", "no such table: no_such_table"},
  };
  for (const auto& c : scalar_errors) {
    auto r = db.query_scalar(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
  // One statement only: a second one is refused before anything runs.
  auto two = db.execute_raw("DELETE FROM logs; DROP TABLE logs");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Multiple statements provided");
  // That the count can be read at all proves the table was not dropped.
  EXPECT_EQ(dbtest::must(db.query_scalar("SELECT COUNT(*) FROM logs")), 0);
  // Blanks and a comment after the semicolon are not a second statement.
  EXPECT_TRUE(db.execute_raw("DELETE FROM logs;  -- trailing comment"));
}

// Deletes cascade or set NULL as declared, and names of missing parents fail.
TEST(Schema, ReferencesAreEnforced) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Hands back the result unchecked, so that a caller can either demand success with must or look
  // at the error.
  auto run = [&](const std::string& sql) { return db.execute_raw(sql); };
  auto count = [&](const std::string& sql) { return dbtest::must(db.query_scalar(sql)); };
  // The ids are set by hand, so that the statements below can name these rows directly.
  dbtest::must(run("INSERT INTO memory_entities (id, name, entity_type, first_seen_at, last_seen_at)"
                   " VALUES (1, 'a', 'person', 't', 't'), (2, 'b', 'place', 't', 't'), (3, 'c', 'x', 't', 't')"));
  dbtest::must(run("INSERT INTO brain_memories (id, category, content, created_at) VALUES (10, 'c', 'm', 't'), (11, 'c', 'n', 't')"));
  // Entity 2 is the target of the first relation and the source of the second. The third touches
  // neither entity 2 nor a memory, so it must survive the first delete.
  dbtest::must(run("INSERT INTO memory_relations (source_entity_id, target_entity_id, relation_type, memory_id, created_at)"
                   " VALUES (1, 2, 'knows', 10, 't'), (2, 3, 'near', 11, 't'), (3, 3, 'self', NULL, 't')"));
  // Entities 1 and 3 are both linked to memory 10, and entity 2 to memory 11. The counts after the
  // two deletes depend on this.
  dbtest::must(run("INSERT INTO entity_memory_links (entity_id, memory_id, created_at) VALUES (1, 10, 't'), (2, 11, 't'), (3, 10, 't')"));

  struct Refused {
    const char* sql;
  };
  // Each statement names one parent that does not exist and is valid otherwise, so only the
  // reference can be what refuses it. The two columns of a link and the two of a route are
  // separate references from those of a relation.
  const Refused refused[] = {
      {"INSERT INTO memory_relations (source_entity_id, target_entity_id, relation_type, created_at)"
       " VALUES (99, 1, 'r', 't')"},
      {"INSERT INTO memory_relations (source_entity_id, target_entity_id, relation_type, memory_id, created_at)"
       " VALUES (1, 2, 'r', 999, 't')"},
      {"INSERT INTO entity_memory_links (entity_id, memory_id, created_at) VALUES (1, 999, 't')"},
      {"INSERT INTO memory_categories (name, parent_id, created_at) VALUES ('orphan', 42, 't')"},
      {"INSERT INTO ai_model_routing (scenario, model_id) VALUES ('chat', 7)"},
  };
  for (const auto& r : refused) {
    auto res = run(r.sql);
    ASSERT_FALSE(res) << r.sql;
    // SQLite gives the same text for every reference and does not say which one failed, hence the
    // statement in the output.
    EXPECT_EQ(res.error(), "FOREIGN KEY constraint failed") << r.sql;
  }

  // An entity takes its relations at either end and its links along.
  dbtest::must(run("DELETE FROM memory_entities WHERE id = 2"));
  // Two of the three relations had entity 2 at one end; only the one from 3 to itself is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_relations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_memory_links WHERE entity_id = 2"), 0);
  // A memory takes its links; relations that named it keep existing without it.
  dbtest::must(run("INSERT INTO memory_relations (source_entity_id, target_entity_id, relation_type, memory_id, created_at)"
                   " VALUES (1, 3, 'again', 10, 't')"));
  dbtest::must(run("DELETE FROM brain_memories WHERE id = 10"));
  // The links still left after the first delete, those of entities 1 and 3, both pointed at memory
  // 10.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_memory_links"), 0);
  // The relation added just above named memory 10. It stays, with its memory set to NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_relations WHERE relation_type = 'again' AND memory_id IS NULL"), 1);

  // A category with children cannot go; a leaf can.
  dbtest::must(run("INSERT INTO memory_categories (id, name, created_at) VALUES (1, 'root', 't')"));
  dbtest::must(run("INSERT INTO memory_categories (id, name, parent_id, created_at) VALUES (2, 'leaf', 1, 't')"));
  auto parent = run("DELETE FROM memory_categories WHERE id = 1");
  // The leaf still points at the root, and no delete rule is declared that would remove or detach
  // it.
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), "FOREIGN KEY constraint failed");
  // References are checked on updates too, not only on inserts.
  auto repoint = run("UPDATE memory_categories SET parent_id = 77 WHERE id = 2");
  ASSERT_FALSE(repoint);
  EXPECT_EQ(repoint.error(), "FOREIGN KEY constraint failed");
  // The child has to go before its parent; the other order was refused above.
  dbtest::must(run("DELETE FROM memory_categories WHERE id = 2"));
  dbtest::must(run("DELETE FROM memory_categories WHERE id = 1"));

  // A deleted model leaves its routes without a model.
  dbtest::must(run("INSERT INTO ai_models (id, name, api_base_url, model) VALUES (5, 'm', 'u', 'x')"));
  // The scenario is the primary key, and it is still free because the earlier route to model 7 was
  // refused and left no row.
  dbtest::must(run("INSERT INTO ai_model_routing (scenario, model_id) VALUES ('chat', 5)"));
  dbtest::must(run("DELETE FROM ai_models WHERE id = 5"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_model_routing WHERE scenario = 'chat' AND model_id IS NULL"), 1);
}

TEST(Schema, NotADatabaseIsLeftAlone) {
  // Uses a bare home instead of Fresh, which would open a database before the file could be put in
  // its place.
  testing_support::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  // Has to be the name the open looks for, or it would simply create a new database beside this
  // file.
  const auto file = home.config_dir() / "vantrel.db";
  const std::string junk = "these are my notes, not a database\n";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // modification time is read.
  std::ofstream(file) << junk;
  auto before = std::filesystem::last_write_time(file);

  auto r = database::Database::open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file is not a database");
  EXPECT_EQ(database::init_failure_message(r.error()),
            "Failed to initialize database: file is not a database");
  std::ifstream in(file);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, junk);
  // Catches a file that was written again with the same bytes, which comparing the text would
  // miss.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(home.config_dir())) {
    entries.push_back(e.path().filename().string());
  }
  // Nothing may appear beside the file either, such as a journal or a key.
  EXPECT_EQ(entries, std::vector<std::string>{"vantrel.db"});
}

// A file whose older scheduled_tasks lacks next_run stops at that index: the
// whole first start rolls back, so the file is exactly as it was, and the
// next start tries again from the beginning.
TEST(Schema, FailingStepStopsTheOpenAndRollsBackEveryStep) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  const auto file = home.config_dir() / "vantrel.db";
  // Makes a table of the right name with too few columns. The open keeps such a table as it finds
  // it, so the index on next_run has no column to use.
  testing_support::sqlite_cli(
      file, "CREATE TABLE scheduled_tasks (id INTEGER PRIMARY KEY, name TEXT, prompt TEXT);"
            "INSERT INTO scheduled_tasks VALUES (1, 'old', 'p');");
  const std::string before = testing_support::sqlite_cli(file, ".dump");
  // Runs twice because a first attempt that left some steps behind could make the second one fail
  // differently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = database::Database::open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no such column: next_run");
  }
  EXPECT_EQ(testing_support::sqlite_cli(file, ".dump"), before);
  // A journal left behind would be taken by the next open as an unfinished transaction to roll
  // back.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "vantrel.db-journal"));
}

// A first start whose writes fail (the file may not grow past 16 KiB here)
// reports SQLite's error and leaves no file and no half-made schema behind.
TEST(Schema, UnwritableFirstStartLeavesNothingBehind) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  const auto file = home.config_dir() / "vantrel.db";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises this signal, which by default ends the process. Ignored,
  // it turns into a failed write that SQLite can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers only the soft limit. The hard limit stays, so the process may raise the soft one again
  // afterwards without special rights.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = database::Database::open();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal hold for the whole process, so both are put back before the next
  // assertion can leave the test.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk I/O error");
  // The file did not exist before this start, so a failed one has to remove it and not leave an
  // empty or partial database.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "vantrel.db-journal"));

  // Without the limit the next start builds everything.
  auto again = database::Database::open();
  ASSERT_TRUE(again) << again.error();
  // Looks for a row that a first start puts in, so the retry is shown to have filled the tables as
  // well as created them, and to have done so once.
  EXPECT_EQ(dbtest::must((*again)->query_scalar("SELECT COUNT(*) FROM skills WHERE name = 'web-search'")), 1);
}

}  // namespace
