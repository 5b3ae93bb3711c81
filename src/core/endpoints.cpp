/*
 * Holds the built-in service addresses as constants and resolves them against the environment.
 * endpoint_url() builds the variable's name from the entry, looks it up on every call and falls
 * back to the built-in address, so an override set later is seen by the next call. The list
 * returned by endpoints() points at these same constants and plays no part in that lookup.
 */
#include "core/endpoints.h"

#include <cstdlib>

namespace core {

// These constants have external linkage only because the header declares them extern; a
// namespace-scope const is otherwise private to its file. Their views refer to string literals,
// which live as long as the program.
const Endpoint kWeather{"WEATHER", "https://wttr.in"};
const Endpoint kBingCn{"BING_CN", "https://cn.bing.com"};
const Endpoint kBingWeb{"BING_WEB", "https://www.bing.com"};
const Endpoint kBingLinkForward{"BING_LINK_FORWARD", "https://bing.com/ck/a"};
const Endpoint kSmtpQq{"SMTP_QQ", "smtps://smtp.qq.com:465"};
const Endpoint kSmtpNetease{"SMTP_NETEASE", "smtps://smtp.163.com:465"};
const Endpoint kSmtpGmail{"SMTP_GMAIL", "smtps://smtp.gmail.com:465"};
const Endpoint kSmtpMicrosoft{"SMTP_MICROSOFT", "smtp://smtp.office365.com:587"};
const Endpoint kNodejsArchive{"NODEJS_ARCHIVE",
                              "https://nodejs.org/dist/v20.11.0/node-v20.11.0-linux-x64.tar.gz"};
const Endpoint kPythonArchive{
    "PYTHON_ARCHIVE",
    "https://github.com/astral-sh/python-build-standalone/releases/download/20240224/"
    "cpython-3.12.2+20240224-x86_64-unknown-linux-gnu-install_only.tar.gz"};
const Endpoint kUvArchive{"UV_ARCHIVE",
                          "https://github.com/astral-sh/uv/releases/download/0.5.0/uv-x86_64-unknown-linux-gnu.tar.gz"};
const Endpoint kBraveSearch{"BRAVE_SEARCH", "https://api.search.brave.com"};
const Endpoint kBingApi{"BING_API", "https://api.bing.microsoft.com"};
const Endpoint kDuckDuckGo{"DUCKDUCKGO", "https://html.duckduckgo.com"};
const Endpoint kDingtalkApi{"DINGTALK_API", "https://api.dingtalk.com"};
const Endpoint kDingtalkConsole{"DINGTALK_CONSOLE", "https://open-dev.dingtalk.com"};
const Endpoint kDingtalkLogin{"DINGTALK_LOGIN", "https://login.dingtalk.com"};
const Endpoint kDingtalkDocs{"DINGTALK_DOCS", "https://open.dingtalk.com"};
const Endpoint kDingtalkIpProbe{"DINGTALK_IP_PROBE", "udp://8.8.8.8:80"};
// The API and the console share a host but have separate names, so one can be overridden without
// the other.
const Endpoint kFeishuApi{"FEISHU_API", "https://open.feishu.cn"};
const Endpoint kFeishuConsole{"FEISHU_CONSOLE", "https://open.feishu.cn"};
const Endpoint kWechatWeb{"WECHAT_WEB", "https://filehelper.weixin.qq.com"};

const std::vector<const Endpoint*>& endpoints() {
  // Built once, on the first call. An entry left out here still resolves through endpoint_url(),
  // but code that walks the list won't see it.
  static const std::vector<const Endpoint*> table = {&kWeather,       &kBingCn,        &kSmtpQq,      &kSmtpNetease,
                                                     &kSmtpGmail,     &kSmtpMicrosoft, &kNodejsArchive, &kPythonArchive,
                                                     &kUvArchive,     &kBraveSearch,   &kBingApi,     &kDuckDuckGo,
                                                     &kBingWeb,       &kBingLinkForward, &kDingtalkApi,
                                                     &kDingtalkConsole, &kDingtalkLogin, &kDingtalkDocs,
                                                     &kDingtalkIpProbe, &kFeishuApi,   &kFeishuConsole,
                                                     &kWechatWeb};
  return table;
}

std::string endpoint_variable(const Endpoint& endpoint) {
  return "SORVANEBOT_ENDPOINT_" + std::string(endpoint.name);
}

std::string endpoint_url(const Endpoint& endpoint) {
  const char* value = std::getenv(endpoint_variable(endpoint).c_str());
  if (!value || !*value) return std::string(endpoint.address);
  // Works on a copy, leaving the environment's own text untouched. All trailing slashes go, so
  // "x//" becomes "x", while a lone "/" stays because the loop stops at one character.
  std::string url(value);
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace core
