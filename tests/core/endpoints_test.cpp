// The chat platforms' entries in the table of outside services.
#include "core/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/endpoint_env.h"

namespace {

// Each row is checked twice, first with its variable unset for the built-in address and then with
// it set for the redirect.
TEST(Endpoints, ChannelPlatformsDefaultToTheirPublicAddressesAndCanBeRedirected) {
  struct Case {
    // A reference, so that &c.entry is the address of the constant itself; the address of a copy
    // would not be found among the table's pointers.
    const core::Endpoint& entry;
    const char* name;
    const char* address;
    const char* redirect;
  };
  const Case cases[] = {
      {core::kDingtalkApi, "DINGTALK_API", "https://api.dingtalk.com", "http://127.0.0.1:4101"},
      {core::kDingtalkConsole, "DINGTALK_CONSOLE", "https://open-dev.dingtalk.com", "http://console.localhost:4102"},
      {core::kDingtalkLogin, "DINGTALK_LOGIN", "https://login.dingtalk.com", "http://login.localhost:4103"},
      {core::kDingtalkDocs, "DINGTALK_DOCS", "https://open.dingtalk.com", "http://127.0.0.1:4104"},
      {core::kDingtalkIpProbe, "DINGTALK_IP_PROBE", "udp://8.8.8.8:80", "udp://127.0.0.1:4105"},
      {core::kFeishuApi, "FEISHU_API", "https://open.feishu.cn", "http://127.0.0.1:4106"},
      {core::kFeishuConsole, "FEISHU_CONSOLE", "https://open.feishu.cn", "http://127.0.0.1:4107"},
      {core::kWechatWeb, "WECHAT_WEB", "https://filehelper.weixin.qq.com", "http://127.0.0.1:4108"},
  };
  const auto& table = core::endpoints();
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.name, c.name);
    EXPECT_NE(std::find(table.begin(), table.end(), &c.entry), table.end()) << c.name << " is not listed";
    testing_support::ScopedEnv env;
    // Unset first, since a redirect already present where the tests run would hide the built-in
    // address.
    env.unset(core::endpoint_variable(c.entry));
    EXPECT_EQ(core::endpoint_url(c.entry), c.address) << c.name;
    env.set(std::string("SORVANEBOT_ENDPOINT_") + c.name, std::string(c.redirect) + "/");
    EXPECT_EQ(core::endpoint_url(c.entry), c.redirect) << c.name;
  }
}

}  // namespace
