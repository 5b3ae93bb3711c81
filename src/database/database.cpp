#include "database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "database/impl.h"
#include "core/dirs.h"

namespace database {

std::string init_failure_message(const std::string& error) {
  return "Failed to initialize database: " + error;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open() {
  auto dir = core::config_dir();
  if (!dir) return fail(dir.error());
  if (auto s = core::create_private_dir(*dir); !s) {
    return fail("Failed to create config directory: " + s.error());
  }
  return open_at(*dir / "vantrel.db");
}

Result<std::shared_ptr<Database>> Database::open_at(const std::filesystem::path& path) {
  // A new file is made private before SQLite writes a byte into it; an
  // existing one is left exactly as it is until it has opened as a database.
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    created = true;
  }
  auto conn = sql::Connection::open(path);
  if (!conn) {
    if (created) ::unlink(path.c_str());
    return fail(conn.error());
  }
  auto impl = std::make_unique<Impl>(std::move(*conn), path.parent_path() / secrets::kKeyFileName);
  {
    auto [lock, c] = impl->locked();
    if (auto s = create_schema(c, impl->secrets); !s) return fail(s.error());
  }
  // Files of older versions were created with the process umask.
  ::chmod(path.c_str(), 0600);
  {
    auto [lock, c] = impl->locked();
    seed_builtin_skills(c, impl->secrets);
  }
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Result<uint64_t> Database::execute_raw(const std::string& sql) {
  auto [lock, conn] = impl_->locked();
  auto stmt = conn.prepare_single(sql);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return conn.changes();
}

Result<int64_t> Database::query_scalar(const std::string& sql) {
  auto [lock, conn] = impl_->locked();
  return conn.query_row<int64_t>(sql, [](sql::Row& r) { return r.i64(0); });
}

}  // namespace database
