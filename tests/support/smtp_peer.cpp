/*
 * Starts a Python SMTP server as a child process and deals with it through files and one line of
 * output. The constructor writes the shared test CA's server certificate and key to a temporary
 * folder, passes their paths as arguments, then blocks until the child prints a JSON line with its
 * two ports. Messages are read from the folder given to the child, afresh on each call.
 */
#include "support/smtp_peer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace testing_support {

namespace fs = std::filesystem;

SmtpPeer::SmtpPeer(std::string user, std::string password, std::chrono::milliseconds limit) {
  dir_ = make_temp_dir("sorvane-smtp");
  messages_ = dir_ / "messages";
  fs::create_directories(messages_);
  const TestCa& ca = TestCa::shared();
  std::ofstream(dir_ / "cert.pem") << ca.server_cert_pem();
  std::ofstream(dir_ / "key.pem") << ca.server_key_pem();
  // Debian's own interpreter: another python3 earlier on PATH lacks the module.
  core::process::Command command{{"/usr/bin/python3", std::string(SORVANE_SOURCE_DIR) + "/tests/support/smtp_peer.py",
                                  "--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string(),
                                  "--user", user, "--password", password, "--out", messages_.string()},
                                 core::process::current_environment(),
                                 std::nullopt};
  core::process::ChildOptions options;
  options.stderr_cap = 64 << 10;
  options.stop = {std::chrono::milliseconds(0), std::chrono::milliseconds(3000)};
  auto child = core::process::Child::start(command, options);
  if (!child) throw std::runtime_error("cannot start the SMTP peer: " + child.error());
  child_ = std::make_unique<core::process::Child>(std::move(*child));
  // The ports come from this line alone, so no client can connect before it is read.
  auto line = child_->read_line(limit);
  if (line.status != core::process::Line::Status::line) {
    throw std::runtime_error("the SMTP peer did not come up: " + child_->stderr_text().bytes);
  }
  auto ready = nlohmann::json::parse(line.text);
  implicit_port_ = ready.at("implicit_port").get<uint16_t>();
  starttls_port_ = ready.at("starttls_port").get<uint16_t>();
}

SmtpPeer::~SmtpPeer() {
  // The child is destroyed before its folder, where its certificate, key and messages live.
  child_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string SmtpPeer::ca_file() const { return TestCa::shared().ca_file(); }

std::vector<nlohmann::json> SmtpPeer::messages() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(messages_)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory iteration has no set order; sorting makes the file names decide it.
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> out;
  for (const auto& f : files) out.push_back(nlohmann::json::parse(std::ifstream(f)));
  return out;
}

}  // namespace testing_support
