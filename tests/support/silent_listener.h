#pragma once
// A loopback TCP listener that accepts every connection and never says a
// word, for clients of protocols the fixture web server does not speak
// (SMTP waits for the server's greeting, TLS for its hello). Counts the
// connections it took; holds them open until it goes.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }
  // scheme + "://127.0.0.1:" + port.
  std::string url(const std::string& scheme) const;
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testing_support
