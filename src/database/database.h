#pragma once
// The main database: one SQLite file, vantrel.db in ~/.sorvanebot, opened
// once at start-up and shared by every command and background job through a
// std::shared_ptr<Database>.
//
// Threads: a Database runs every operation on one connection behind one
// mutex; a second connection of its own, on the log copier's thread, only
// copies the write-ahead log into the file, and a writer thread of its own
// writes the rows kept by write() once it can. Every operation takes the
// mutex for its own duration and releases it before it returns; no operation
// calls anything outside the storage module while it holds it, so the
// database lock is the innermost lock of the program's data. The two locks
// taken under it are leaves: the copier's, which a commit takes to wake the
// copier, and the kept rows', which write() takes to see whether rows are
// kept. Any thread may call any operation. transaction()
// holds the mutex across a group of operations of one thread, which then
// reach the disk in one commit.
//
// Durability: the file runs with write-ahead logging and normal syncs. A
// write that returned is in the log file before it returns, so a killed
// process loses none of it. The log is synced only when it is copied into
// the file (every few MB of writes, on a thread and connection of its own,
// so no commit waits for those syncs), so a power loss or an operating-system
// crash may lose the commits since that copy, never an earlier one, and
// never leaves the file broken. The file stays a plain SQLite database
// (with its -wal and -shm files beside it while it is open). Once no other
// connection holds a read transaction on it, the -wal file comes back to
// 16 MiB when the log starts anew and to nothing after 10 s without a commit
// and at quit (LogLimits, fold_log).
//
// Errors: each operation returns its value or the database error's text
// unchanged: SQLite's message ("FOREIGN KEY constraint failed"), "Query
// returned no rows" where a single row was required, or a conversion error
// when a stored value does not fit its field ("Invalid column type Null at
// index: 1, name: name"). A list fails whole when one row cannot be read.
//
// Times stamped as "now" are UTC RFC 3339 texts with "+00:00" (see
// core/time.h); callers never pass created_at or updated_at.
//
// Secret-bearing values (mcp_servers.env, skills.config, secret app_config
// values, and the columns of other groups that say so) are sealed at rest
// (database/secrets.h); every operation here takes and returns plain text.
//
// Layout: the record types and the operations are grouped by table group,
// one section each below and one .cpp file each in src/database/.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "database/ai_models.h"
#include "database/brain_records.h"
#include "database/handle.h"
#include "database/row_batch.h"

namespace core {
class Clock;
}

namespace database {

// The line the start-up stops with when opening fails.
std::string init_failure_message(const std::string& error);

// The search base URL used while "search_base_url" has no row: the part of
// the Brave Search API's request URL before "/res/v1/web/search".
inline constexpr const char* kDefaultSearchBaseUrl = "https://api.search.brave.com";

// ===========================================================================
// Chat messages, WeChat de-duplication and channels (chat.cpp)

// A stored chat message (not the message sent to a model, ai::ChatMessage).
struct ChatMessage {
  int64_t id = 0;
  std::string session_id;
  std::string role;
  std::string content;
  std::string created_at;
  bool operator==(const ChatMessage&) const = default;
};
void to_json(core::OrderedJson& j, const ChatMessage& m);

struct Channel {
  int64_t id = 0;
  std::string name;
  std::string channel_type;
  std::string status;
  std::optional<std::string> config;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Channel&) const = default;
};
void to_json(core::OrderedJson& j, const Channel& c);

// name and channel_type required; config and description absent when
// missing or null.
struct ChannelInput {
  std::string name;
  std::string channel_type;
  std::optional<std::string> config;
  std::optional<std::string> description;
};
void read_json(core::JsonReader& r, ChannelInput& c);

// ===========================================================================
// Task records (tasks.cpp)

struct Task {
  int64_t id = 0;
  std::string task_type;
  std::string name;
  std::string status;
  int32_t progress = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  bool operator==(const Task&) const = default;
};
void to_json(core::OrderedJson& j, const Task& t);

// The failure of a task row that an earlier run of the program left
// "running": that run ended (quit, killed or crashed) before the task did.
inline constexpr const char* kLeftRunningText = "任务中断: 程序在任务运行时退出";

// ===========================================================================
// MCP server definitions (mcp.cpp)

struct McpServer {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string server_type;
  std::string command;
  std::optional<std::string> args;
  std::optional<std::string> env;  // JSON object text; sealed at rest
  std::optional<std::string> working_dir;
  bool enabled = true;
  std::string status;
  std::optional<std::string> config;
  bool is_builtin = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const McpServer&) const = default;
};
void to_json(core::OrderedJson& j, const McpServer& s);

// name and command required; server_type absent means "stdio"; is_builtin
// absent means false and, when present, must be a JSON boolean; other keys
// are ignored.
struct McpServerInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> server_type;
  std::string command;
  std::optional<std::string> args;
  std::optional<std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> config;
  bool is_builtin = false;
};
void read_json(core::JsonReader& r, McpServerInput& s);

// ===========================================================================
// Skills (skills.cpp)

struct Skill {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "builtin" cannot be deleted
  bool enabled = true;
  std::optional<std::string> config;  // JSON object text; sealed at rest
  std::string created_at;
  std::string updated_at;
  bool operator==(const Skill&) const = default;
};
void to_json(core::OrderedJson& j, const Skill& s);

// name required; the others absent when missing or null.
struct SkillInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> config;
};
void read_json(core::JsonReader& r, SkillInput& s);

// ===========================================================================
// Scheduled tasks and cron records, stored for the scheduler (scheduled.cpp)

struct ScheduledTask {
  int64_t id = 0;
  std::string name;
  std::string task_type;
  std::string schedule;
  std::string prompt;
  bool enabled = false;  // the stored value equals 1
  std::optional<std::string> last_run;
  std::optional<std::string> next_run;
  std::optional<std::string> last_result;
  int32_t run_count = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ScheduledTask&) const = default;
};
void to_json(core::OrderedJson& j, const ScheduledTask& t);

struct CronJob {
  int64_t id = 0;
  std::string name;
  std::string schedule;
  std::string command;
  bool enabled = false;  // the stored value equals 1
  std::optional<std::string> last_run;
  std::optional<std::string> next_run;
  std::string created_at;
  std::string updated_at;
  bool operator==(const CronJob&) const = default;
};
void to_json(core::OrderedJson& j, const CronJob& c);

// All four required strings; other keys are ignored.
struct ScheduledTaskInput {
  std::string name;
  std::string task_type;
  std::string schedule;
  std::string prompt;
};
void read_json(core::JsonReader& r, ScheduledTaskInput& t);

struct CronJobInput {
  std::string name;
  std::string schedule;
  std::string command;
};
void read_json(core::JsonReader& r, CronJobInput& c);

// ===========================================================================
// Settings and log rows (settings.cpp)

struct LogEntry {
  int64_t id = 0;
  std::string level;
  std::string source;
  std::string message;
  std::string created_at;
  bool operator==(const LogEntry&) const = default;
};
void to_json(core::OrderedJson& j, const LogEntry& e);

// ===========================================================================
// Hosted accounts (accounts.cpp)

// A web site the user logged in to once through a driven browser. The
// credentials document is sealed at rest; readers get the plain text.
struct HostedAccount {
  int64_t id = 0;
  std::string name;
  std::string website_url;
  std::optional<std::string> credentials;
  std::string status;        // "pending", "authorizing", "authorized", "expired", ...
  std::string account_type;  // "custom" or "internal"; a stored NULL reads "custom"
  std::optional<std::string> platform;
  std::optional<std::string> last_check_at;
  std::optional<std::string> last_check_result;
  std::string created_at;
  std::string updated_at;
  bool operator==(const HostedAccount&) const = default;
};
void to_json(core::OrderedJson& j, const HostedAccount& a);

// name and website_url required; account_type ("custom" when absent or null)
// and platform optional; other keys ignored.
struct HostedAccountInput {
  std::string name;
  std::string website_url;
  std::optional<std::string> account_type;
  std::optional<std::string> platform;
};
void read_json(core::JsonReader& r, HostedAccountInput& in);

// ===========================================================================

// The write-ahead log's bounds (see Durability above, and database.cpp where
// they are set). A Database reads them once, when it opens; tests shorten
// them before.
struct LogLimits {
  // The copier copies the log into the file once it holds this many pages,
  // and while the log cannot start anew, again every step_pages more.
  int copy_pages = 1000;
  int step_pages = 100;
  // A commit that leaves this many copies it itself.
  int most_pages = 4 * 1000;
  // What the file is cut back to when the log starts anew: about most_pages
  // pages, so that steady traffic does not cut it. A file cut below what the
  // next copy waits for must be grown again block by block, which cost a
  // message about an eighth more time on ext4.
  int64_t kept_bytes = int64_t{16} << 20;
  // Without a commit for this long, the log is emptied.
  std::chrono::milliseconds idle{std::chrono::seconds(10)};
};
void set_log_limits(const LogLimits& limits);
LogLimits log_limits();

// The bounds of a channel message's rows that cannot be written at once
// (Database::write). A Database reads them once, when it opens; tests
// shorten them before.
struct KeptRowLimits {
  // A batch's write waits this long for another program's write lock.
  std::chrono::milliseconds busy_wait{200};
  // The writer tries the kept rows again after this pause.
  std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};
  // Rows kept longer than this are given up.
  std::chrono::milliseconds kept_for{std::chrono::minutes(10)};
  // At most this many rows are kept; a batch that does not fit is given up.
  std::size_t most_rows = 10'000;
};
void set_kept_row_limits(const KeptRowLimits& limits);
KeptRowLimits kept_row_limits();

// The bounds of the keyword search (search_memories_keyword), mostly of its
// substring part, so that whatever is typed, a search looks at a bounded
// number of rows with a bounded amount of work each and holds the lock a
// bounded time. A Database reads them once, when it opens; tests shorten
// them before.
struct KeywordSearchLimits {
  // The first terms of a query looked for; the index alone answers for the
  // rest.
  std::size_t terms = 8;
  // Each term is cut to its first characters.
  std::size_t term_chars = 64;
  // Only the newest rows are looked at.
  int64_t rows = 100'000;
  // The scan stops at this many matching rows (more when the limit asks
  // for more), which are then ordered by importance.
  int64_t matches = 200;
  // The full-text part is stopped once it has run this long: a long OR of
  // common words costs the index seconds, whatever the other bounds.
  std::chrono::milliseconds index_time{100};
};
void set_keyword_search_limits(const KeywordSearchLimits& limits);
KeywordSearchLimits keyword_search_limits();

// How Database::write treats a batch that cannot be written now.
struct WriteOptions {
  bool keep = true;  // false: its rows stay in the batch
};

class Database {
 public:
  // Opens $HOME/.sorvanebot/vantrel.db, creating the directory (mode 0700)
  // and the file (mode 0600), then brings the schema up to date and seeds the
  // built-in data, all in one transaction. Fails with "Failed to get home
  // directory", "Failed to create config directory: " + reason, or the
  // database error of the first schema step that failed; the file is then
  // as it was before (a file this open created is removed again).
  static Result<std::shared_ptr<Database>> open();
  // The same at an explicit path (the key file of the sealed values lives
  // beside it).
  static Result<std::shared_ptr<Database>> open_at(const std::filesystem::path& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Grouped writes (database.cpp) -------------------------------------
  // Runs body with the database lock held, and every operation it calls on
  // this Database in one transaction: one commit, one wait for the disk.
  // An error of body, or an exception out of it, rolls the group back; a
  // commit that fails is the error. Called inside another body it joins the
  // outer group as a savepoint: its failure undoes only its own writes.
  // body may call only this Database's operations; anything that waits for
  // another lock, another thread or the network belongs before or after it.
  Status transaction(const std::function<Status()>& body);

  // ---- Rows of a channel message (row_batch.cpp) --------------------------
  // Writes the batch's rows in one transaction, in their order, each as its
  // own operation below writes it (add_log, add_chat_message,
  // add_task_with_type, complete_task or fail_task), and empties the batch;
  // the batch keeps its task's id for an end appended later. A row that is
  // refused (a constraint, a trigger) is left out, the others are still
  // written and the first refusal is answered; a refusal that ends the
  // transaction has each row written on its own, as if never grouped.
  //
  // A group that cannot commit for now (another program holds the write
  // lock past KeptRowLimits::busy_wait, the disk is full, an I/O error) is
  // answered with that error and, with `keep`, kept: its rows leave the
  // batch and this Database's writer thread writes them, in order, once it
  // can. Without `keep` they stay in the batch, to go with its next write.
  // While rows are kept, a new batch goes behind them untried.
  //
  // What cannot be stored (kept past the bounds, refused, or kept when the
  // Database ends) is said once per run of failures, which a stored batch
  // ends: to each owner that lost rows, its on_unstored function at its
  // first loss of the run, and, when the run ends, one standard-error line
  // with what the whole run gave up, "[Database] 消息记录未能保存: " + the
  // first error + " (N 条消息, 共 M 条记录)" (" (M 条)" when no message
  // lost rows). A refusal is a run of its own, said at once.
  Status write(RowBatch& batch, WriteOptions options = {});
  // Sets who hears that rows of batches owned by `owner` were not stored
  // (Unstored, with "消息记录未能保存: " + the error), and that a batch of
  // `owner` was stored after that; replaces the one set before. Called only
  // on this Database's writer of kept rows, never on a thread that called
  // this Database, so `said` may take a lock held around a call of it; no
  // lock of this Database is held meanwhile.
  void on_unstored(const std::string& owner, std::function<void(const Unstored&)> said);
  // Rows kept now, and the error of the writer's latest failed try (SQLite's
  // text), empty while none failed.
  struct Kept {
    std::size_t rows = 0;
    std::optional<std::string> failure;
  };
  Kept kept() const;
  // Gives the writer until `bound` has passed to write what is kept and
  // to tell the owners what they are to hear, then gives up the rest and
  // ends the run of failures. Quitting calls it before fold_log.
  void write_kept(std::chrono::milliseconds bound);

  // ---- The write-ahead log (database.cpp) --------------------------------
  // Copies the whole log into the file and empties the -wal file, on the
  // copier's thread, and waits for it: quitting does this last, since the
  // program ends without closing the database. Fails with SQLite's
  // "database is locked" while another connection reads or writes (it waits
  // for no one), or with the copy's error. Nothing to do without the log.
  Status fold_log();
  // The error of the copier's latest failed copy (SQLite's text), empty
  // while none failed: a copy that keeps failing shows as a -wal file that
  // only grows, and this says why.
  std::optional<std::string> log_copy_failure() const;

  // ---- Settings stamp (database.cpp) -------------------------------------
  // For readers that keep what they derived from the tables that equip a
  // model request: skills, hosted_accounts, app_config, mcp_servers,
  // ai_models and ai_model_routing. Two stamps of one Database are equal
  // only when no commit that could have changed a row of those tables came
  // between them: through this Database (every changed row is counted as
  // the statement runs, whatever wrote it, and every change of the schema)
  // or through any other connection, of this process or another, such as
  // the sqlite3 tool (PRAGMA data_version). Stamps of two Databases never
  // compare equal.
  // Absent while this thread's transaction is open (its rows may still be
  // rolled back) or when the pragma fails: then nothing may be kept.
  struct SettingsStamp {
    uint64_t database = 0;  // which Database
    uint64_t writes = 0;    // rows of those tables changed through it
    int64_t others = 0;     // PRAGMA data_version
    int64_t schema = 0;     // PRAGMA schema_version
    bool operator==(const SettingsStamp&) const = default;
  };
  std::optional<SettingsStamp> settings_stamp();

  // ---- Raw statements (database.cpp) -------------------------------------
  // Runs one statement without parameters; answers the rows it changed.
  Result<uint64_t> execute_raw(const std::string& sql);
  // The first column of the first row as an integer; no row fails with
  // "Query returned no rows".
  Result<int64_t> query_scalar(const std::string& sql);

  // ---- Chat messages, WeChat de-duplication, channels (chat.cpp) ---------
  Result<int64_t> add_chat_message(const std::string& session_id, const std::string& role,
                                   const std::string& content);
  // The last `limit` messages of the session (100 when absent; a negative
  // limit means all), oldest first.
  Result<std::vector<ChatMessage>> get_chat_messages(const std::string& session_id,
                                                     std::optional<int64_t> limit);
  Status clear_chat_messages(const std::string& session_id);
  Status delete_chat_message(int64_t id);
  Result<bool> is_wechat_message_processed(const std::string& content);
  // Marking a text that is already marked changes nothing.
  Status mark_wechat_message_processed(const std::string& content);
  Status clear_processed_messages();
  // The short hash: SipHash-1-3 with a zero key over the text's bytes and one
  // 0xFF byte, lower-case hexadecimal without leading zeros. Takes no lock.
  static std::string hash_content(std::string_view content);
  Result<int64_t> add_channel(const ChannelInput& input);
  Result<std::vector<Channel>> get_channels();
  Status update_channel_status(int64_t id, const std::string& status);
  Status delete_channel(int64_t id);

  // ---- Task records (tasks.cpp) ------------------------------------------
  // A new row with status "running", progress 0, started_at = created_at = now.
  Result<int64_t> add_task_with_type(const std::string& task_type, const std::string& name);
  // Newest first; 50 when absent, a negative limit means all.
  Result<std::vector<Task>> get_tasks(std::optional<int64_t> limit);
  Status update_task(int64_t id, const std::string& status, int32_t progress);
  // Clears the error only when it is kLeftRunningText: the run that still
  // ran the task has finished it, so it was not interrupted after all.
  Status complete_task(int64_t id, const std::string& result);
  Status fail_task(int64_t id, const std::string& error);
  Result<std::vector<Task>> get_active_tasks();
  // Ends every "running" row as fail_task ends one with kLeftRunningText
  // (progress and result kept); answers how many it ended.
  Result<uint64_t> fail_running_tasks();

  // ---- MCP server definitions (mcp.cpp) ----------------------------------
  Result<int64_t> add_mcp_server(const McpServerInput& input);
  Result<std::vector<McpServer>> get_mcp_servers();
  Status update_mcp_server_status(int64_t id, const std::string& status);
  Status update_mcp_server_enabled(int64_t id, bool enabled);
  // Replaces the definition fields; enabled, status, is_builtin stay.
  Status update_mcp_server(int64_t id, const McpServerInput& input);
  // A built-in server is refused with "Query returned no rows".
  Status delete_mcp_server(int64_t id);

  // ---- Skills (skills.cpp) -----------------------------------------------
  Result<int64_t> add_skill(const SkillInput& input);
  Result<std::vector<Skill>> get_skills();
  Status update_skill_enabled(int64_t id, bool enabled);
  // A skill of category "builtin" is refused with
  // "Invalid parameter name: 内置技能不可删除".
  Status delete_skill(int64_t id);
  Status update_skill_config(int64_t id, const std::string& config);
  // Absent values clear their columns.
  Status update_skill_info(int64_t id, const std::optional<std::string>& description,
                           const std::optional<std::string>& category);
  Result<std::optional<Skill>> get_skill_by_name(const std::string& name);
  // A text of the enabled skill's configuration ("env" first, then the top
  // level); none for every failure and for an empty text. Never an error.
  std::optional<std::string> get_skill_env_var(const std::string& skill_name,
                                               const std::string& var_name);
  // The same rule for a skill already read.
  static std::optional<std::string> skill_env_var(const Skill& skill, const std::string& var_name);

  // ---- Scheduled tasks and cron records (scheduled.cpp) ------------------
  // "now" of these operations, their stamps and their next runs is read from
  // the clock given here (the real clock until then); tests pass a manual
  // one, which must outlive the Database.
  void use_clock(core::Clock& clock);

  // The next run comes from calculate_next_run (none when the schedule
  // cannot be read: the task is stored and never due); enabled 1, no runs.
  Result<int64_t> add_scheduled_task(const ScheduledTaskInput& input);
  // Newest first.
  Result<std::vector<ScheduledTask>> get_scheduled_tasks();
  Result<std::optional<ScheduledTask>> get_scheduled_task(int64_t id);
  // Enabled, with a next run not after now, soonest first, then by id.
  Result<std::vector<ScheduledTask>> get_due_tasks();
  // Off keeps next_run. On reads the row (a missing id fails with "Query
  // returned no rows") and gives it a next run computed from now, both
  // under one hold of the lock.
  Status update_scheduled_task_enabled(int64_t id, bool enabled);
  // Books a run: last_run and updated_at = now, the result and the next run
  // as given, run_count + 1.
  Status update_scheduled_task_run(int64_t id, const std::optional<std::string>& last_result,
                                   const std::optional<std::string>& next_run);
  // Moves only next_run (and updated_at): no run is counted.
  Status reschedule_scheduled_task(int64_t id, const std::optional<std::string>& next_run);
  // New definition and a next run from now; enabled and the run record stay.
  Status update_scheduled_task(int64_t id, const ScheduledTaskInput& input);
  Status delete_scheduled_task(int64_t id);

  // Cron jobs are only kept: nothing runs them or sets their times.
  Result<int64_t> add_cron_job(const CronJobInput& input);
  // Oldest first.
  Result<std::vector<CronJob>> get_cron_jobs();
  Status update_cron_job_enabled(int64_t id, bool enabled);
  Status delete_cron_job(int64_t id);

  // ---- Settings and log rows (settings.cpp) ------------------------------
  // app_config: a full replace of the key's row. An empty value under a
  // secret key leaves a stored sealed value that cannot be opened as it is:
  // the page shows such a key as "" and sends that back with other edits.
  Status set_config(const std::string& key, const std::string& value);
  // The stored value, or none when the key has no row.
  Result<std::optional<std::string>> get_config_value(const std::string& key);
  // Whether key has a row whose value is text and not empty; a sealed value
  // counts without being opened (an empty value is never sealed).
  Result<bool> has_config_text(const std::string& key);
  // The same for a secret, where a sealed value that cannot be opened is
  // not a failure: value is then "" and unreadable says why.
  struct SecretValue {
    std::optional<std::string> value;
    std::optional<std::string> unreadable;
  };
  Result<SecretValue> get_secret_config_value(const std::string& key);
  // Succeeds when a secret could be sealed now (see database/secrets.h), so
  // that a save of several settings can refuse before it writes any.
  Status ready_to_seal();
  // True when the file that open() opens exists and its app_config holds a
  // non-empty "ai_api_key". The file is read without being created,
  // upgraded or written, and without a handle, so the first-run check can
  // ask whether or not anything opened the database; false on every
  // failure.
  static bool has_stored_api_key();
  Result<int64_t> add_log(const LogLevel& level, const std::string& source, const std::string& message);
  // Many rows (the log centre's) as one batch of Database::write, with no
  // owner: refused rows are left out and the first refusal is answered;
  // while the database cannot take them they are kept, and the error that
  // kept them is answered.
  struct NewLog {
    LogLevel level;
    std::string_view source, message;
  };
  Status add_logs(std::span<const NewLog> rows);
  // Newest first (created_at, then id, descending); limit 50 and offset 0
  // when absent; with a level only the rows whose level equals it exactly.
  Result<std::vector<LogEntry>> get_logs(std::optional<int64_t> limit,
                                         std::optional<std::string> level,
                                         std::optional<int64_t> offset);
  Status clear_logs();
  // A writer that queues rows for add_log on a thread of its own (the log
  // facade's) attaches here, so that get_logs and clear_logs first wait
  // until every row queued before them is written. wait_written must not
  // need anything but the writer's own lock and the database lock.
  class LogQueue {
   public:
    virtual ~LogQueue() = default;
    virtual void wait_written() = 0;
  };
  void attach_log_queue(LogQueue* queue);
  void detach_log_queue(LogQueue* queue);

  // ---- AI model registry and scenario routing (ai_models.cpp) ------------
  // Records in database/ai_models.h. At most one model is the default: the
  // first model of an empty registry, the one set last, or the promoted one
  // after the default was deleted. api_key is sealed at rest; every reader
  // gets the plain key, or "" with key_error set when the stored key cannot
  // be opened (the row still reads; the stored key stays as it is).
  // The default first, then by ascending id.
  Result<std::vector<AiModel>> get_ai_models();
  Result<std::optional<AiModel>> get_ai_model(int64_t id);
  // None when no model is the default (the smallest id when several are).
  Result<std::optional<AiModel>> get_default_ai_model();
  // The new row's id; the first model of an empty registry becomes default.
  Result<int64_t> add_ai_model(const AiModelInput& input);
  // Never touches is_default or created_at; a masked key keeps the stored
  // one, and so does "" when the stored key cannot be opened.
  Status update_ai_model(int64_t id, const AiModelInput& input);
  // Clears the routes to the model first; deleting the default makes the
  // model with the smallest remaining id the default.
  Status delete_ai_model(int64_t id);
  // Clears every mark, then marks id (an id without a row leaves no default).
  Status set_default_ai_model(int64_t id);
  // The stored routes, by ascending scenario.
  Result<std::vector<AiModelRouting>> get_model_routing();
  // A model id without a row fails with "FOREIGN KEY constraint failed".
  Status set_model_routing(const std::string& scenario, std::optional<int64_t> model_id);
  // The routed model when its row exists, else the default model, else none.
  // Releases the lock before it falls back to the default.
  Result<std::optional<AiModel>> get_model_for_scenario(const std::string& scenario);

  // ---- Hosted accounts (accounts.cpp) ------------------------------------
  // A new "pending" row; answers its id.
  Result<int64_t> add_hosted_account(const HostedAccountInput& input);
  // Newest first.
  Result<std::vector<HostedAccount>> get_hosted_accounts();
  Result<std::optional<HostedAccount>> get_hosted_account(int64_t id);
  Status update_hosted_account_credentials(int64_t id, const std::string& credentials,
                                           const std::string& status);
  Status update_hosted_account_status(int64_t id, const std::string& status);
  // last_check_at and updated_at get the same "now".
  Status update_hosted_account_check_result(int64_t id, const std::string& result,
                                            const std::string& status);
  Status delete_hosted_account(int64_t id);
  // The internal account of a platform key (the lowest id), or none.
  Result<std::optional<HostedAccount>> get_account_by_platform(const std::string& platform);

  // ==== Brain storage =====================================================
  // The brain's settings and status, memories with keyword search, thoughts,
  // actions, notifications, the category tree, the entity graph, todos,
  // interests, brain skills and chat sessions. Records in brain_records.h.
  // Listings fail whole on the first row that does not fit its record; an
  // update or delete of an id without a row succeeds and changes nothing.

  // ---- Brain settings and status (brain_status.cpp) ----------------------
  // brain_config: free key/value pairs; the value, or none without a row.
  Result<std::optional<std::string>> get_brain_config(const std::string& key);
  Status set_brain_config(const std::string& key, const std::string& value);
  // Never fails: each key falls back to its default on its own. Takes the
  // lock once per key, so a concurrent set_brain_status may be seen halfway.
  BrainStatus get_brain_status();
  // Writes the status, the task (the empty text when none) and the time of
  // the change, stopping at the first failing write.
  Status set_brain_status(const std::string& status, const std::optional<std::string>& current_task);

  // ---- Memories and keyword search (brain_memories.cpp) ------------------
  Result<std::vector<BrainMemory>> get_brain_memories();  // newest first
  // created_at, event_time and updated_at all get the same "now".
  Result<int64_t> add_brain_memory(const std::string& category, const std::string& content,
                                   int32_t importance);
  // Note the argument order differs from add_brain_memory. event_time and
  // updated_at stay empty.
  Result<int64_t> add_brain_memory_enhanced(const std::string& content, const std::string& category,
                                            int32_t importance, const std::string& memory_type,
                                            const std::optional<std::string>& source_url,
                                            const std::optional<std::string>& source_session_id,
                                            std::optional<int64_t> category_id);
  Status update_brain_memory(int64_t id, const std::string& content, int32_t importance);
  Status delete_brain_memory(int64_t id);
  // Largest count first; ties in no fixed order.
  Result<std::vector<CategoryCount>> get_distinct_memory_categories();
  Result<std::vector<BrainMemory>> get_memories_by_category(const std::string& category);
  // Categories LIKE prefix + "-%" (ASCII case ignored; "%" and "_" in the
  // prefix are wildcards), newest first.
  Result<std::vector<BrainMemory>> get_memories_by_category_prefix(const std::string& prefix);
  // Most important first, then newest.
  Result<std::vector<BrainMemory>> get_memories_by_type(const std::string& memory_type);
  // importance >= min_importance, most important then newest first; a
  // negative limit means all.
  Result<std::vector<BrainMemory>> get_brain_memories_by_importance(int32_t min_importance,
                                                                    int64_t limit);
  // query is an FTS5 expression over content and category, bound, never
  // spliced; best BM25 match first. An expression FTS5 cannot parse fails
  // with SQLite's text ("fts5: syntax error near ..."). A query with
  // Chinese, Japanese or Korean terms also finds, after those hits, the rows
  // whose content or category holds every such term as a substring (most
  // important, then newest, first; score 0.01), within KeywordSearchLimits:
  // its first terms, each cut to its first characters, in the newest rows,
  // up to a number of matches; the full-text part is stopped at its time
  // bound ("全文检索超过 N ms 的上限，已中止"). When one of the two parts
  // fails, the search answers what the other found and writes one "warn"
  // row (source "memory") with the reason; when both fail, it fails with
  // the substring part's error.
  Result<std::vector<KeywordHit>> search_memories_keyword(const std::string& query, int64_t limit);
  // Each figure falls back on its own; only a failure to prepare the
  // per-category query fails the call.
  Result<MemoryStats> get_memory_stats();
  // Deletes memories created more than days × 86,400 s ago whose importance
  // is at most max_importance; answers how many. A days value whose cutoff
  // cannot be written as a timestamp is refused and deletes nothing.
  Result<uint64_t> cleanup_expired_memories(int64_t days, int32_t max_importance);

  // ---- Thoughts, actions, notifications, dashboard (brain_activity.cpp) --
  // Newest first; 50 when absent, a negative limit means all.
  Result<std::vector<BrainThought>> get_brain_thoughts(std::optional<int64_t> limit);
  Result<int64_t> add_brain_thought(const std::string& thought_type, const std::string& content,
                                    const std::optional<std::string>& source);
  Status delete_brain_thought(int64_t id);
  // Only thoughts of exactly that type, or every thought without one.
  Result<uint64_t> clear_brain_thoughts(const std::optional<std::string>& thought_type);
  Result<std::vector<BrainAction>> get_brain_actions();  // all, newest first
  // status is always "done".
  Result<int64_t> add_brain_action(const std::string& title, const std::string& action_type,
                                   const std::optional<std::string>& content,
                                   std::optional<int64_t> related_todo_id,
                                   const std::optional<std::string>& source);
  // An absent content clears the stored one.
  Status update_brain_action(int64_t id, const std::string& title,
                             const std::optional<std::string>& content);
  Status delete_brain_action(int64_t id);
  Result<uint64_t> clear_all_brain_actions();
  // Actions created strictly before `before` (UTC RFC 3339 text).
  Result<uint64_t> clear_brain_actions_before(const std::string& before);
  Result<int64_t> get_brain_actions_count();
  // Newest first; 50 when absent, a negative limit means all.
  Result<std::vector<BrainNotification>> get_brain_notifications(std::optional<int64_t> limit);
  Status mark_notification_read(int64_t id);
  Status mark_all_notifications_read();
  // The dashboard figures; "today" is the local calendar day. A failing
  // count reads 0; only a log query that cannot be prepared fails the call.
  Result<BrainActivityStats> get_brain_activity_stats();

  // ---- Memory categories and the category tree (brain_categories.cpp) ----
  // Roots first, then grouped by ascending parent id, each group by name.
  Result<std::vector<MemoryCategory>> get_memory_categories();
  // A parent_id that names no row fails with "FOREIGN KEY constraint failed".
  Result<int64_t> add_memory_category(const std::string& name, std::optional<int64_t> parent_id,
                                      const std::optional<std::string>& icon,
                                      const std::optional<std::string>& color,
                                      const std::optional<std::string>& description);
  // The direct children by name, or the roots when parent_id is absent.
  Result<std::vector<MemoryCategory>> get_category_children(std::optional<int64_t> parent_id);
  // The declared tree with memory counts by category name; while no
  // category is declared, a one-level tree derived from the memories'
  // "group-member" category texts, with negative ids.
  Result<std::vector<CategoryTreeNode>> get_memory_category_tree();

  // ---- Entity graph (brain_graph.cpp) ------------------------------------
  // One row per (name, entity_type), byte for byte: a repeat mention counts
  // up, moves last_seen_at and replaces the description when one is given.
  Result<int64_t> upsert_entity(const std::string& name, const std::string& entity_type,
                                const std::optional<std::string>& description);
  // Every call adds a row; an end or memory id without a row fails with
  // "FOREIGN KEY constraint failed".
  Result<int64_t> add_relation(int64_t source_entity_id, int64_t target_entity_id,
                               const std::string& relation_type,
                               const std::optional<std::string>& description,
                               std::optional<int64_t> memory_id);
  // Never fails: an existing pair stays, and any error is dropped.
  void link_entity_to_memory(int64_t entity_id, int64_t memory_id);
  // Relations in both directions with the entity at the other end, heaviest
  // first.
  Result<std::vector<RelatedEntity>> get_related_entities(int64_t entity_id);
  // The linked memories that still exist, newest first.
  Result<std::vector<BrainMemory>> get_entity_memories(int64_t entity_id);
  // Names LIKE "%" + query + "%" (wildcards in the query stay wildcards),
  // most mentioned first; a negative limit means all.
  Result<std::vector<MemoryEntity>> search_entities(const std::string& query, int64_t limit);
  // The first entity of that name with its related entities, or none. Takes
  // the lock twice, so a relation added in between may or may not show.
  Result<std::optional<EntityWithRelations>> get_entity_graph(const std::string& name);
  // Most mentioned first; a negative limit means all.
  Result<std::vector<MemoryEntity>> get_all_entities(int64_t limit);

  // ---- Todos, interests and brain skills (brain_todos.cpp) ---------------
  // Highest priority first, newest first within one priority.
  Result<std::vector<BrainTodo>> get_brain_todos();
  // status "pending"; todo_type "general" when absent.
  Result<int64_t> add_brain_todo(const std::string& title, int32_t priority,
                                 const std::optional<std::string>& source,
                                 const std::optional<std::string>& todo_type,
                                 const std::optional<std::string>& description);
  // completed_at becomes now for exactly "completed", NULL for anything else.
  Status update_brain_todo(int64_t id, const std::string& status);
  Status delete_brain_todo(int64_t id);
  // Every todo whose status is exactly "pending": highest priority first,
  // oldest first within one priority; due_at is not read.
  Result<std::vector<BrainTodo>> get_pending_ai_todos();
  // Highest stored weight first (NULL last), then highest level.
  Result<std::vector<BrainInterest>> get_brain_interests();
  Result<int64_t> add_brain_interest(const std::string& category, const std::string& name,
                                     int32_t level, const std::string& source);
  Result<int64_t> add_brain_interest_with_source(const std::string& category,
                                                 const std::string& name, int32_t level,
                                                 const std::string& source, double ai_weight);
  // An absent notes clears the stored notes.
  Status update_brain_interest(int64_t id, const std::string& name, int32_t level,
                               const std::optional<std::string>& notes);
  // Also stamps last_mentioned_at; the weight is stored as given.
  Status update_interest_ai_weight(int64_t id, double weight);
  Status delete_brain_interest(int64_t id);
  Result<std::vector<BrainSkill>> get_brain_skills();  // newest first
  // A name that exists fails on the unique constraint.
  Result<int64_t> add_brain_skill(const std::string& name,
                                  const std::optional<std::string>& description,
                                  const std::string& category);
  // Sets the given state (it does not flip the stored one).
  Status toggle_brain_skill(int64_t id, bool enabled);
  Status delete_brain_skill(int64_t id);

  // ---- Chat sessions and demo chat data (chat_sessions.cpp) --------------
  // The stored row unchanged, or a new one (message_count 0, unsummarised).
  Result<ChatSession> get_or_create_chat_session(const std::string& session_id);
  // Unsummarised sessions with at least one message, last updated first.
  Result<std::vector<ChatSession>> get_unsummarized_sessions();
  // Marks the session summarised; an absent title erases a stored one. A
  // session id without a row changes nothing.
  Status update_session_summary(const std::string& session_id, const std::string& summary,
                                const std::optional<std::string>& title);
  // Sessions with a non-empty summary, last updated first; a negative limit
  // means all.
  Result<std::vector<ChatSession>> get_recent_session_summaries(int64_t limit);
  // Writes three demo conversations (16 messages), their session rows and a
  // starter category tree, unless "mock_session_1" already has messages.
  // Session rows and categories that exist are left as they are.
  Status generate_mock_chat_data();

  struct Impl;

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  // The kept rows' parts (row_batch.cpp).
  struct Applied;
  Applied apply(RowBatch& batch);
  Status write_a_kept_batch(std::unique_lock<std::mutex>& held);
  void stop_keeping();
  std::unique_ptr<Impl> impl_;
};

}  // namespace database
