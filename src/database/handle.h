#pragma once
// The shared database handle that commands, engines and the shell's services
// pass around, and the level of a `logs` row, without the database's own
// header.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace database {

class Database;

using DbHandle = std::shared_ptr<Database>;

// The level of a `logs` row: a type of its own, so that a level cannot
// trade places with the source or the message (all three are texts) in a
// call that still compiles. The program's four levels are named; the
// "add_log" command stores the page's text as it came, through from_text.
class LogLevel {
 public:
  enum Named { debug, info, warn, error };
  // Implicit, so that LogLevel::info reads as a level wherever one is taken.
  LogLevel(Named level);
  static LogLevel from_text(std::string text) { return LogLevel(std::move(text)); }
  const std::string& text() const { return text_; }
  bool operator==(const LogLevel&) const = default;

 private:
  explicit LogLevel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// What the owner of rows hears through Database::on_unstored: rows of its
// were given up, or, after that, a later batch of its was stored, which
// ends the loss it heard of.
struct Unstored {
  std::string text;    // "消息记录未能保存: " + the error
  bool ended = false;  // the loss said with `text` is over
  // A status's error as it now reads: the loss's text, or none once the
  // loss is over and the error is still its text.
  void show_in(std::optional<std::string>& error) const {
    if (!ended) {
      error = text;
    } else if (error == text) {
      error.reset();
    }
  }
};

// One `logs` row from a caller with nothing to do when it cannot be written:
// a batch of one owned by `source` (Database::write), kept while the
// database cannot take it. Without a database nothing is written.
void log_row(const DbHandle& db, const LogLevel& level, std::string_view source, std::string_view message);
void log_row(Database& db, const LogLevel& level, std::string_view source, std::string_view message);

// Writes each message as an "error" row under `source`, as log_row does: the
// error row a channel gives core::TaskGroup for its failed coroutines.
std::function<void(const std::string& message)> error_rows(DbHandle db, std::string_view source);

}  // namespace database
