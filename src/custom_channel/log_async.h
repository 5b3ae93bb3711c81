#pragma once
// A channel's `logs` row written from a coroutine on the shared runtime:
//
//   co_await custom_channel::log_async(db, database::LogLevel::info, kLogSource, "已连接");
//
// The write runs on the blocking pool and the coroutine resumes on its own
// executor once it is done, so a busy database stalls no socket of a
// runtime thread, and the rows of one coroutine keep their order. Every
// channel (the custom channel, DingTalk, Feishu) writes such rows this way.
// Without a database nothing is written; a failed write is ignored.
//
// Include this only in the few files that run coroutines: it brings Asio.
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable, which uses std::exchange unincluded

#include <boost/asio/awaitable.hpp>

#include "database/handle.h"

namespace custom_channel {

// A plain function, not a coroutine: the job is built outside the awaiting
// coroutine's body, where g++ 12 mishandles capturing lambdas.
boost::asio::awaitable<std::optional<bool>> log_async(database::DbHandle db, database::LogLevel level,
                                                      std::string_view source, std::string message);

}  // namespace custom_channel
