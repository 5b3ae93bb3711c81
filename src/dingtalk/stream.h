#pragma once
// The DingTalk stream connection: DingTalkWSManager registers the app with
// DingTalk's gateway, holds the stream WebSocket, acknowledges every frame
// and hands each bot message to handle_bot_message, one at a time. After
// any end of a connection it tries again 5 s later, until stop.
//
// One manager per services set (dingtalk_manager(), the process's
// DINGTALK_MANAGER), made on first use; it registers a stop step, so
// quitting stops the channel, closes its socket and waits a moment for the
// task (a message in hand is let finish for as long as the step lasts).
//
// One socket at a time: the connection tasks are the children of the
// manager's core::TaskGroup, each with a stop token of its own, and stop
// stops the running task. The token ends the task's current wait at once
// and shuts its socket down; a task inside handle_bot_message finishes that
// message, reply included, and then ends without reading another frame, so
// the frames behind it are never handled. A start never resets a token an
// older task still reads, and a new task opens no connection before the
// task it replaces has ended: one connection at a time, however the starts
// overlap.
//
// start and stop block for their 500 ms wait (on the manager's clock): call
// them on the blocking pool. get_status takes a copy under the status lock;
// any thread. The connection task runs on the shared runtime and awaits
// every blocking step (the registration, the handler) on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_options.h"
#include "core/clock.h"
#include "core/seen_ids.h"
#include "core/services.h"
#include "database/handle.h"
#include "dingtalk/dingtalk_client.h"
#include "feishu/feishu_status.h"

namespace dingtalk {

class DingTalkWSManager {
 public:
  // Answers one bot message; handle_bot_message unless a test or a
  // benchmark gives its own.
  using MessageHandler =
      std::function<void(std::string_view data, const DingTalkConfig& config, const database::DbHandle& db,
                         feishu::SharedStatus& status, core::SeenIds& processed_ids, const core::Clock& clock)>;
  // The clock serves every wait of the manager and its tasks, and must
  // outlive them; the CA file, when set, is the only one the registration
  // and the stream trust.
  using Options = core::ChannelOptions<MessageHandler>;

  explicit DingTalkWSManager(Options options = {});
  ~DingTalkWSManager();
  DingTalkWSManager(const DingTalkWSManager&) = delete;
  DingTalkWSManager& operator=(const DingTalkWSManager&) = delete;

  feishu::FeishuStatus get_status() const;
  // Stops a running task, then starts a new one with these credentials.
  void start(DingTalkConfig config, database::DbHandle db);
  // Sets the running task's token, waits 500 ms and marks the status
  // disconnected. Safe when nothing runs.
  void stop();
  // The stop without its wait: the tasks are told to end.
  void shutdown();

  // Tasks alive now: connection tasks, and the idle watch of each open
  // socket.
  std::size_t running_tasks() const;
  // Waits until no connection task is alive, at most `bound` on `clock`;
  // true when none is. Any thread but the runtime's.
  bool wait_for_tasks(std::chrono::milliseconds bound, core::Clock& clock = core::real_clock()) const;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The manager of the set, made on first use.
std::shared_ptr<DingTalkWSManager> dingtalk_manager(core::Services& services);
std::shared_ptr<DingTalkWSManager> dingtalk_manager();

// "SorvaneBot-DingTalk/" and the program's version.
std::string stream_user_agent();

// The local address the system would use for outside traffic, found with a
// UDP socket connected to the DINGTALK_IP_PROBE entry (no packet is sent);
// empty when that fails.
std::string local_ip();

}  // namespace dingtalk
