// The program's quit path without a window, for the quit tests: the process
// layer started as the program starts it, two long-running children (one of
// them leaves a grandchild in a session of its own), then the main loop
// until SIGTERM, SIGINT or a "quit" line on standard input (the tray's quit
// item), and the stop steps. Prints "ready" and the pids of what it started.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/process.h"
#include "core/services.h"
#include "lib/services.h"
#include "lib/tray.h"
#include "platform/app.h"

namespace {

// Exits the main loop the way the shell does: on the loop itself.
class LoopApp : public platform::AppHandle {
 public:
  explicit LoopApp(GMainLoop* loop) : loop_(loop) {}
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  void show_main_window() override {}
  void exit(int status) override {
    status_ = status;
    g_idle_add(
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  int status() const { return status_; }

 private:
  GMainLoop* loop_;
  int status_ = 0;
};

}  // namespace

int main() {
  core::Services& services = core::Services::process();
  if (auto s = lib::start_process_layer(services); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 2;
  }
  namespace proc = core::process;
  const auto env = proc::current_environment();
  auto plain = proc::Child::start({{"sleep", "600"}, env, std::nullopt}, {});
  auto parent = proc::Child::start(
      {{"sh", "-c", "setsid sleep 600 & echo $!; exec sleep 600"}, env, std::nullopt}, {});
  if (!plain || !parent) {
    std::fprintf(stderr, "start failed\n");
    return 2;
  }
  proc::Line grandchild = parent->read_line(std::chrono::seconds(10));
  if (grandchild.status != proc::Line::Status::line) return 2;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  LoopApp app(loop);
  lib::QuitSignals signals(app);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        gchar* line = nullptr;
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
          return G_SOURCE_REMOVE;
        }
        if (std::string(line) == "quit\n") lib::handle_tray_menu_event(*static_cast<LoopApp*>(data), "quit");
        g_free(line);
        return G_SOURCE_CONTINUE;
      },
      &app);

  std::printf("ready %d %d %s\n", plain->pid(), parent->pid(), grandchild.text.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);
  lib::finish(services, app.status(), signals.received());
}
