// Model answers scanned by the memory review's deletion and importance passes
// against a real store of memories 1..3: no crash, counts no larger than the
// tags the answer opens, no content changed, and only ids 1..3 left.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "brain_thinking/brain_thinking.h"
#include "database/database.h"
#include "support/quiet_stderr.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

database::Database& store() {
  static std::filesystem::path dir;
  static const database::DbHandle db = [] {
    // The passes print a line per write; keep the replay's output readable.
    testing_support::quiet_stderr_keeping_reports();
    char name[] = "/tmp/sorvane-fuzz-review-XXXXXX";
    check(::mkdtemp(name) != nullptr);
    dir = name;
    std::atexit([] { std::filesystem::remove_all(dir); });
    auto opened = database::Database::open_at(dir / "brain.db");
    check(opened.has_value());
    // Thousands of small write transactions: durability only slows the run.
    // The file stays in the log's mode, which the log copier's connection
    // holds open.
    check((*opened)->execute_raw("PRAGMA synchronous = OFF").has_value());
    return *opened;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  database::Database& db = store();
  check(db.execute_raw("DELETE FROM brain_memories").has_value());
  check(db.execute_raw("INSERT INTO brain_memories (id, category, content, importance, created_at) VALUES "
                       "(1, 'c', 'old', 4, 't'), (2, 'c', 'old', 4, 't'), (3, 'c', 'old', 4, 't')")
            .has_value());

  const std::size_t deleted = brain_thinking::detail::delete_memories(db, answer);
  check(deleted <= occurrences(answer, "【删除记忆:"));
  const std::size_t adjusted = brain_thinking::detail::adjust_importance(db, answer);
  check(adjusted <= occurrences(answer, "【调整重要度:"));

  auto left = db.get_brain_memories();
  check(left.has_value() && left->size() <= 3);
  for (const auto& m : *left) check(m.id >= 1 && m.id <= 3 && m.content == "old");
  return 0;
}
