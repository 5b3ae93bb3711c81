#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/diag.h"
#include "core/services.h"
#include "lib/router.h"
#include "lib/services.h"
#include "lib/setup.h"
#include "lib/tray.h"
#include "mcp/browser.h"
#include "platform/shell.h"

namespace lib {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kContextFailureStatus = 101;

// The embedded application configuration: one window "main", the product
// name, the icons and the web interface.
Result<platform::AppContext> build_context() {
  platform::AppContext context;
  context.product_name = "SorvaneBot";
  context.version[0] = 0;
  context.version[1] = 1;
  context.version[2] = 0;
  context.window = platform::WindowConfig{"main", "SorvaneBot", 800, 600, "index.html"};
  context.icons = platform::draw_app_icons();
  auto assets = platform::load_all_assets();
  if (!assets) return fail(assets.error());
  context.assets = std::move(*assets);
  return context;
}

struct ContextJob {
  Result<platform::AppContext> context = fail("not built");
};

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it; nullopt when that thread cannot be created.
std::optional<Result<platform::AppContext>> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void* data) -> void* {
                       static_cast<ContextJob*>(data)->context = build_context();
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

int run(int argc, char** argv) {
  // Before GTK or anything else can start a child.
  if (auto s = start_process_layer(core::Services::process()); !s) {
    std::fprintf(stderr, "could not become a child subreaper: %s\n", s.error().c_str());
  }
  if (auto raised = raise_open_file_limit(); !raised) {
    core::diag("could not raise the open-file limit: " + raised.error());
  }
  // A test process asks for the setups' pauses shortened, as it points the
  // outside services at its peers.
  mcp::browser::read_pause_scale_variable(core::Services::process());
  auto created = platform::Shell::create(argc, argv);
  if (!created) {
    std::fprintf(stderr, "error while running the application: %s\n", created.error().c_str());
    return 1;
  }
  // The shell and the router live until the process ends: asynchronous
  // commands and events may still use them while it exits.
  platform::Shell* shell = created->release();
  auto* router = new Router();
  router->set_app(shell);

  shell->set_invoke_handler([router](const std::string& name, std::string args, platform::Reply reply) {
    platform::Reply decline = reply;
    if (!router->handle(name, std::move(args), std::move(reply))) decline(fail(not_found_text(name)));
  });
  shell->set_background_setup([router](platform::Shell& s) { return setup_services(*router, s); });
  shell->set_setup([](platform::Shell& s) { return setup_tray(s); });

  auto context = build_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return kContextFailureStatus;
  }
  if (!*context) {
    std::fprintf(stderr, "the application context failed during creation: %s\n", context->error().c_str());
    return kContextFailureStatus;
  }

  // The signal watch outlives the loop, so a second signal during the stop
  // steps does not cut them short.
  auto* signals = new QuitSignals(*shell);
  int status = shell->run(std::move(**context));
  finish(router->services(), status, signals->received());
}

}  // namespace lib
