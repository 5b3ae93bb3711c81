#pragma once
// The command adaptor: how a command's parameters are declared, read from the
// page's JSON arguments and how its result becomes the answer.
//
// An area registers rows like
//   table.add("get_logs", Kind::sync,
//             handler(&get_logs, db, opt<int64_t>("limit"), opt<std::string>("level")));
// and a row that is one storage operation with db_row() (below).
// Parameters are read in order; the first failure rejects the call and the
// operation does not run. Results: void / Status answer null, T or Result<T>
// answer T's JSON (records through to_json(core::OrderedJson&, const T&)),
// a RawJson answers its text unchanged, and an error text rejects the call.
//
// Handlers run on the main thread (synchronous commands) or on the blocking
// pool (asynchronous and blocking commands); they must not keep the
// CallContext.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

// The result conversion templates build JSON values, which need the complete type.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"
#include "database/handle.h"

namespace core {
class Services;
}
namespace platform {
class AppHandle;
}

namespace commands {

using database::DbHandle;

// What a running command can reach.
struct CallContext {
  std::string_view command;
  const core::ParsedJson* payload = nullptr;  // its root is a JSON object
  DbHandle db;                                // null until the setup step registers it
  platform::AppHandle* app = nullptr;
  core::Services* services = nullptr;         // null: the current set
};

// Compact JSON text of the answer, or the rejection text.
using Answer = Result<std::string>;
using Handler = std::function<Answer(const CallContext&)>;

// sync: run on the main thread before handle() returns. async: run on the
// blocking pool. blocking: a synchronous command that may block; the page
// sees it as synchronous, but it runs on the blocking pool so that the main
// thread never waits.
enum class Kind { sync, async, blocking };

struct Command {
  Kind kind;
  Handler handler;
};

class CommandTable {
 public:
  // Adds a row; a name added twice is a programming error and aborts.
  void add(std::string name, Kind kind, Handler handler);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }
  const std::unordered_map<std::string, Command>& rows() const { return rows_; }

 private:
  std::unordered_map<std::string, Command> rows_;
};

// An answer that is already JSON text.
struct RawJson {
  std::string text;
};

namespace param {
struct Db {};
struct App {};
struct Services {};
template <class T>
struct Req {
  const char* key;
};
template <class T>
struct Opt {
  const char* key;
};
}  // namespace param

inline constexpr param::Db db{};
inline constexpr param::App app{};
// The services set the router was given (core/services.h).
inline constexpr param::Services services{};
template <class T>
constexpr param::Req<T> arg(const char* key) {
  return {key};
}
template <class T>
constexpr param::Opt<T> opt(const char* key) {
  return {key};
}

// The adaptor's own rejection texts.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);
std::string state_missing_text(std::string_view command);

Result<DbHandle> fetch(const CallContext& ctx, param::Db);
Result<platform::AppHandle*> fetch(const CallContext& ctx, param::App);
Result<std::reference_wrapper<core::Services>> fetch(const CallContext& ctx, param::Services);

namespace detail {
const core::Json* member(const CallContext& ctx, const char* key);
bool is_null(const core::Json& v);
}  // namespace detail

template <class T>
Result<T> fetch(const CallContext& ctx, param::Req<T> p) {
  const core::Json* v = detail::member(ctx, p.key);
  if (!v) return fail(missing_key_text(ctx.command, p.key));
  auto r = core::JsonReader::value<T>(*v, core::child_path("", p.key), ctx.payload);
  if (!r) return fail(invalid_arg_text(ctx.command, p.key, r.error()));
  return r;
}

template <class T>
Result<std::optional<T>> fetch(const CallContext& ctx, param::Opt<T> p) {
  const core::Json* v = detail::member(ctx, p.key);
  if (!v || detail::is_null(*v)) return std::optional<T>{};
  auto r = core::JsonReader::value<T>(*v, core::child_path("", p.key), ctx.payload);
  if (!r) return fail(invalid_arg_text(ctx.command, p.key, r.error()));
  return std::optional<T>(std::move(*r));
}

// ---- result conversion ----
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

template <class T>
Answer to_answer_value(const T& value) {
  if constexpr (std::is_same_v<T, RawJson>) {
    return value.text;
  } else if constexpr (std::is_same_v<T, core::Json>) {
    return core::dump_compact(value);
  } else {
    core::OrderedJson j;
    try {
      j = value;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return core::dump_compact(j);
  }
}

template <class F, class Tuple>
Answer call_with(F& f, Tuple&& args) {
  using R = decltype(std::apply(f, std::forward<Tuple>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(f, std::forward<Tuple>(args));
    return std::string("null");
  } else {
    R r = std::apply(f, std::forward<Tuple>(args));
    if constexpr (is_result<R>::value) {
      if (!r) return fail(std::move(r.error()));
      if constexpr (std::is_void_v<typename R::value_type>) {
        return std::string("null");
      } else {
        return to_answer_value(*r);
      }
    } else {
      return to_answer_value(r);
    }
  }
}

template <class F, class Tuple>
Answer read_in_order(const CallContext&, F& f, Tuple&& got) {
  return call_with(f, std::forward<Tuple>(got));
}

template <class F, class Tuple, class P, class... Rest>
Answer read_in_order(const CallContext& ctx, F& f, Tuple&& got, const P& p, const Rest&... rest) {
  auto v = fetch(ctx, p);
  if (!v) return fail(std::move(v.error()));
  return read_in_order(ctx, f, std::tuple_cat(std::forward<Tuple>(got), std::make_tuple(std::move(*v))),
                       rest...);
}

// Declares a command handler from an operation and its parameters in order.
template <class F, class... P>
Handler handler(F f, P... params) {
  return [f = std::move(f), params...](const CallContext& ctx) mutable -> Answer {
    return read_in_order(ctx, f, std::tuple<>{}, params...);
  };
}

// Declares a row that is one storage operation: a member function of
// database::Database called on the shared handle with the parameters read in
// order, its error text prefixed with error_prefix ("" passes it unchanged).
// The row answers what the member answers.
//   using D = database::Database;
//   table.add("get_channels", Kind::sync, db_row(&D::get_channels, "Failed to get channels: "));
//   table.add("update_channel_status", Kind::sync,
//             db_row(&D::update_channel_status, "Failed to update channel: ", arg<int64_t>("id"),
//                    arg<std::string>("status")));
// An operation that does more than one member call (a default filled in, a
// result reshaped, a key masked) is a function of its own under handler().
// The file that declares the row includes database/database.h.
template <class M, class... P>
Handler db_row(M member, std::string_view error_prefix, P... params) {
  auto call = [member, prefix = std::string(error_prefix)](const DbHandle& handle, auto&&... args) {
    auto r = ((*handle).*member)(std::forward<decltype(args)>(args)...);
    if constexpr (is_result<decltype(r)>::value) {
      if (!r && !prefix.empty()) r.error().insert(0, prefix);
    }
    return r;
  };
  return handler(std::move(call), db, params...);
}

}  // namespace commands
