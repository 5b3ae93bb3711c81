#pragma once
// The DingTalk stream connection: DingTalkWSManager registers the app with
// DingTalk's gateway, holds the stream WebSocket, acknowledges every frame
// and hands each bot message to handle_bot_message, one at a time. After
// any end of a connection it tries again 5 s later, until stop.
//
// One manager per services set (dingtalk_manager(), the process's
// DINGTALK_MANAGER), made on first use; it registers a stop step, so
// quitting stops the channel and closes its socket.
//
// Exactly one connection task: each start gives its task a cancel token of
// its own, and stop cancels the running task's token. The token ends the
// task's current wait at once and shuts its socket down; a task inside
// handle_bot_message finishes that message, reply included, and then ends
// without reading another frame. A start never resets a token an older
// task still reads.
//
// start and stop block for their 500 ms wait (on the manager's clock): call
// them on the blocking pool. get_status takes a copy under the status lock;
// any thread. The connection task runs on the shared runtime and awaits
// every blocking step (the registration, the handler) on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/services.h"
#include "database/handle.h"
#include "dingtalk/dingtalk_client.h"
#include "feishu/feishu_status.h"

namespace dingtalk {

class DingTalkWSManager {
 public:
  // The clock serves every wait of the manager and its tasks, and must
  // outlive them.
  explicit DingTalkWSManager(core::Clock& clock = core::real_clock());
  ~DingTalkWSManager();
  DingTalkWSManager(const DingTalkWSManager&) = delete;
  DingTalkWSManager& operator=(const DingTalkWSManager&) = delete;

  feishu::FeishuStatus get_status() const;
  // Stops a running task, then starts a new one with these credentials.
  void start(DingTalkConfig config, database::DbHandle db);
  // Sets the running task's token, waits 500 ms and marks the status
  // disconnected. Safe when nothing runs.
  void stop();
  // The stop without its wait, for quitting.
  void stop_now();

  // Connection tasks alive now.
  std::size_t running_tasks() const;
  // Set: TLS of the registration and the stream is checked against this
  // CA file only (tests).
  void set_ca_file(std::optional<std::string> ca_file);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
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
