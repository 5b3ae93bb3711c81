#include "support/wechat_page.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

std::string WechatPage::html() {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/wechat/page.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string WechatPage::picture() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="#36c"/></svg>)";
}

WechatPage::WechatPage(WebFixture& site, const nlohmann::json& state) : site_(site) {
  site_.route("/", FixtureReply::html(html()));
  FixtureReply image = FixtureReply::text(picture());
  image.headers = {{"Content-Type", "image/svg+xml"}};
  site_.route("/img/photo.svg", image);
  site_.route("/img/emoji_smile.svg", image);
  show(state);
}

std::string WechatPage::origin() const { return "http://wechat.localhost:" + std::to_string(site_.port()); }

void WechatPage::show(const nlohmann::json& state) {
  FixtureReply reply = FixtureReply::text(state.dump());
  reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  site_.route("/state", reply);
  polls_at_show_ = site_.request_count("/state");
}

bool WechatPage::wait_shown(std::chrono::milliseconds limit) const {
  // The page asks again only after it has shown an answer; a poll already
  // under way at show() may still carry the old state, so the third one
  // is the first that is sure to follow a shown new state.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (site_.request_count("/state") < polls_at_show_ + 3) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<nlohmann::json> WechatPage::sent() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : site_.requests("/sent")) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

bool WechatPage::wait_sent(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (site_.request_count("/sent") < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
