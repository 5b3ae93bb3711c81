#pragma once
// Invokes commands through a real Router the way the window does and waits
// for the one answer, for synchronous and asynchronous commands alike.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/adaptor.h"
#include "lib/router.h"
#include "platform/app.h"

namespace testing_support {

// The answer of one invocation; an unknown name answers the not-found text.
// Fails the test (and answers an error) when no answer comes in `limit`.
commands::Answer invoke(lib::Router& router, const std::string& name, const std::string& payload = "{}",
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The answer parsed as ordered JSON; a rejection fails the test and gives null.
nlohmann::ordered_json invoke_json(lib::Router& router, const std::string& name,
                                   const std::string& payload = "{}");

// The rejection text; an accepted call fails the test and gives "".
std::string invoke_error(lib::Router& router, const std::string& name, const std::string& payload = "{}");

// An application handle that records events and has a chosen data directory.
class TestApp : public platform::AppHandle {
 public:
  explicit TestApp(std::optional<std::filesystem::path> data_dir = std::nullopt)
      : data_dir_(std::move(data_dir)) {}
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void show_main_window() override { ++shows_; }
  void exit(int status) override { exit_status_ = status; }

  std::vector<std::pair<std::string, std::string>> events() const;
  int shows() const { return shows_; }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  int shows_ = 0;
  std::optional<int> exit_status_;
};

}  // namespace testing_support
