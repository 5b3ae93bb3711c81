#include "support/xvfb.h"

#include <stdexcept>

namespace testing_support {

Xvfb::Xvfb(const std::string& screen, std::chrono::milliseconds limit) {
  core::process::Command command{{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                                 core::process::current_environment(),
                                 std::nullopt};
  core::process::ChildOptions options;
  options.stop = {std::chrono::milliseconds(0), std::chrono::milliseconds(2000)};
  auto child = core::process::Child::start(command, options);
  if (!child) throw std::runtime_error("cannot start Xvfb: " + child.error());
  child_ = std::make_unique<core::process::Child>(std::move(*child));
  auto line = child_->read_line(limit);
  if (line.status != core::process::Line::Status::line || line.text.empty()) {
    throw std::runtime_error("Xvfb gave no display number");
  }
  display_ = ":" + line.text;
}

Xvfb::~Xvfb() = default;

}  // namespace testing_support
