#pragma once
// Bringing files written by earlier versions up to the current columns, and
// the full-text back-fill. Internal to src/database; run only by the
// opening, on the locked connection.
//
// An upgrade step reads its table's column list once (a failure there fails
// the open) and then adds what is missing; each ALTER and UPDATE swallows its
// own failure, because on an up-to-date file the unconditional ones fail by
// design.
#include "database/sql.h"

namespace database {

void upgrade_tasks(sql::Connection& conn);
Status upgrade_mcp_servers_columns(sql::Connection& conn);
Status upgrade_mcp_servers_builtin(sql::Connection& conn);
void mark_builtin_mcp_servers(sql::Connection& conn);
Status backfill_memories_fts(sql::Connection& conn);
Status upgrade_brain_memories(sql::Connection& conn);
Status upgrade_brain_interests(sql::Connection& conn);
Status upgrade_brain_todos(sql::Connection& conn);
Status upgrade_hosted_accounts(sql::Connection& conn);

}  // namespace database
