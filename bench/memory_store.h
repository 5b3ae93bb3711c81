#pragma once
// A temporary HOME whose database holds a large store of memories, made by
// one select over n(i) = 1..count: the setting of the benchmarks of the
// brain's work over a whole store.
#include <string>

#include "core/services.h"
#include "database/database.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace bench_support {

struct MemoryStore {
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  database::DbHandle db;
  std::string error;  // empty when the store is ready

  // `rows` selects category, content, importance and created_at from n.
  MemoryStore(int count, const std::string& rows) {
    testing_support::QuietStderr quiet;
    auto opened = database::Database::open();
    if (!opened) {
      error = opened.error();
      return;
    }
    db = *opened;
    auto filled = db->execute_raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(count) +
                                  ") INSERT INTO brain_memories (category, content, importance, created_at) " +
                                  rows + " FROM n");
    if (!filled) error = filled.error();
  }
};

}  // namespace bench_support
