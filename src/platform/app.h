#pragma once
// The application handle that commands receive as "app": events to the page,
// the application-data directory and window operations. The desktop shell
// implements it over GTK; tests use a recording implementation.
//
// Thread rules: every member may be called from any thread; the shell
// marshals what touches the window onto the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Pushes an event to the page; the handler receives {event, payload}.
  // payload_json is compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The application-data directory, or nothing when the platform has none.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Shows the window "main" and gives it the keyboard focus.
  virtual void show_main_window() = 0;

  // Ends the application with the given exit status.
  virtual void exit(int status) = 0;
};

}  // namespace platform
