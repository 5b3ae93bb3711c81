#pragma once
// The fixture WeChat page (tests/fixtures/wechat/page.html) on a fixture web
// server, reached as http://wechat.localhost:<port>, a name the browser
// sends to loopback. The page shows the state the test puts at /state and
// polls it one request at a time; see the page for the state's keys.
// The site also serves two images the page's items may show by address,
// /img/photo.svg and /img/emoji_smile.svg (both 120 x 80), and records what
// the page's box sent at /sent.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

class WechatPage {
 public:
  // Routes the page on `site` and shows `state`.
  explicit WechatPage(WebFixture& site, const nlohmann::json& state = {{"view", "login"}, {"qr", "canvas"}});

  // The address to point the WECHAT_WEB entry at.
  std::string origin() const;
  // An address of the page's site, as the page resolves it.
  std::string url(const std::string& path) const { return origin() + path; }

  // The state the page shows from its next poll on.
  void show(const nlohmann::json& state);
  // Waits until the page shows the state of the last show(); false after
  // `limit`.
  bool wait_shown(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // What was sent with Enter, in order: {text, events, box, assigned} each.
  std::vector<nlohmann::json> sent() const;
  // Waits until n texts were sent; false after `limit`.
  bool wait_sent(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The page's HTML.
  static std::string html();
  // The picture served at the two image addresses.
  static std::string picture();

 private:
  WebFixture& site_;
  std::size_t polls_at_show_ = 0;
};

}  // namespace testing_support
