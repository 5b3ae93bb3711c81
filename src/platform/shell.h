#pragma once
// The desktop shell over GTK 3 and WebKitGTK: the main loop, the window
// "main" showing the embedded page at app://localhost/, the page bridge
// (window.sorvane.invoke and window.sorvane.listen), WebDriver automation
// when asked for, and the tray icon. It is the application handle that
// commands receive.
//
// Start-up: Shell::create (on the main thread, before anything else touches
// GTK), set_invoke_handler and set_setup, then run() with the application
// context, which may be built on another thread. run() opens the window;
// when the loop is ready it runs the background setup step once on a thread
// of its own (the work that does not touch the window, while the page
// loads), then the setup step once on the main thread; invocations that
// arrive before both have run wait for them. run() returns the exit status
// when the loop ends.
//
// Thread rules: create, set_*, run and create_tray belong to the main
// thread. The AppHandle members and every Reply may be called from any
// thread; the shell moves what touches the window onto the main thread, in
// the order the calls were made. The shell lives until the process ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/app.h"
#include "platform/assets.h"
#include "platform/icon.h"
#include "platform/tray.h"

namespace platform {

struct WindowConfig {
  std::string label = "main";
  std::string title = "SorvaneBot";
  int width = 800;
  int height = 600;
  std::string page = "index.html";  // the embedded page it opens
};

// What the shell needs before the window opens.
struct AppContext {
  std::string product_name;
  int version[3] = {0, 0, 0};
  WindowConfig window;
  std::vector<Image> icons;  // the default window icon at several sizes
  AssetTable assets;         // served under app://localhost/
};

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (the --automation flag).
  bool automation = false;
};

// Answers one invocation with compact JSON text or a rejection text. Only the
// first call counts.
using Reply = std::function<void(Result<std::string>)>;

// Handles one invocation from the page: name, the arguments as JSON text
// (any text the page sent; the handler checks it), and its reply.
using InvokeHandler = std::function<void(const std::string& name, std::string args_json, Reply reply)>;

class Shell;
using SetupStep = std::function<Status(Shell&)>;

class Shell final : public AppHandle {
 public:
  // Initialises GTK (which takes its own arguments out of argv) and reads
  // the rest with parse_shell_options; fails when no display can be opened.
  static Result<std::unique_ptr<Shell>> create(int& argc, char**& argv);
  ~Shell() override;

  void set_invoke_handler(InvokeHandler handler);
  void set_setup(SetupStep step);
  // Runs before the setup step, off the main thread; its failure ends the
  // loop with status 1 like a failed setup step.
  void set_background_setup(SetupStep step);

  // Opens the window from the context and runs the main loop; returns the
  // exit status (a failed setup step ends the loop with status 1).
  int run(AppContext context);

  // Builds the tray icon; it lives as long as the shell.
  Status create_tray(TrayOptions options);

  // The application's default window icon (every size of it).
  const std::vector<Image>& default_window_icon() const;

  // AppHandle
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  void show_main_window() override;
  void exit(int status) override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The arguments of the process the shell understands; other arguments are
// reported on standard error and ignored.
ShellOptions parse_shell_options(int argc, char** argv);

}  // namespace platform
