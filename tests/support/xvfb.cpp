#include "support/xvfb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace testing_support {

namespace {

// Each test process takes display numbers from a block of its own. A
// number the server picks for itself can be one that another process's
// server has just given up and is still tearing down, and that server's
// exit then takes the new one's socket with it.
constexpr int kFirst = 200, kBlocks = 400, kPerBlock = 64;
std::atomic<int> next_in_block{0};

// Two process ids can fall on one block, so the block is claimed with a
// lock file that stays held until the process ends (the descriptor is never
// closed; an exec drops it).
int claim_block() {
  const std::string dir = "/tmp/sorvane-xvfb-blocks";
  ::mkdir(dir.c_str(), 0700);
  const int start = static_cast<int>(::getpid() % kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    const int block = (start + i) % kBlocks;
    const std::string path = dir + "/" + std::to_string(block);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return block;
    ::close(fd);
  }
  return start;
}

}  // namespace

// -noreset: without it the server resets whenever its last set-up client
// leaves, and a reset drops every connection still in its set-up. A test
// that polls the display while it starts a client would lose that client.
Xvfb::Xvfb(const std::string& screen, std::chrono::milliseconds limit) {
  static const int block = claim_block();
  for (int attempt = 0; attempt < kPerBlock; ++attempt) {
    const int number = kFirst + block * kPerBlock + next_in_block.fetch_add(1) % kPerBlock;
    core::process::Command command{
        {"Xvfb", ":" + std::to_string(number), "-displayfd", "1", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"},
        core::process::current_environment(), std::nullopt};
    core::process::ChildOptions options;
    options.stop = {std::chrono::milliseconds(0), std::chrono::milliseconds(2000)};
    options.stderr_cap = 4096;
    auto child = core::process::Child::start(command, options);
    if (!child) throw std::runtime_error("cannot start Xvfb: " + child.error());
    auto server = std::make_unique<core::process::Child>(std::move(*child));
    auto line = server->read_line(limit);
    // A number in use ends the server at once without a line: try the next.
    if (line.status == core::process::Line::Status::line && !line.text.empty()) {
      child_ = std::move(server);
      display_ = ":" + line.text;
      return;
    }
    if (line.status == core::process::Line::Status::timed_out) break;
  }
  throw std::runtime_error("Xvfb gave no display number");
}

Xvfb::~Xvfb() = default;

std::string Xvfb::state() const {
  auto ended = child_->try_wait();
  std::string s = ended ? "Xvfb has ended" : "Xvfb runs";
  s += " (pid " + std::to_string(child_->pid()) + ")";
  const auto errors = child_->stderr_text().bytes;
  if (!errors.empty()) s += ", it wrote: " + errors;
  return s;
}

}  // namespace testing_support
