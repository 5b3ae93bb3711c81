#pragma once
// The table of the outside services the program calls by itself (search
// engines, weather, scrapers, runtime archives, mail providers, channel
// platforms). Model providers are not here: their addresses are settings.
//
// Each entry has a name and its public address. The one override is the
// environment variable SORVANEBOT_ENDPOINT_<name>, meant for tests that
// point a service at a loopback peer; endpoint_url() is the only reader of
// it, and no other setting or variable changes an outside address.
//
// Adding a service: declare `extern const Endpoint kName;` below, define it
// in endpoints.cpp with an upper-case name of A-Z, 0-9 and "_" and its
// https address (no trailing "/"; a mail server's is smtps://host:465 for
// TLS from the start or smtp://host:587 for STARTTLS; a datagram target is
// udp://host:port), add it to the list there, and have the caller build its
// URLs from endpoint_url(kName) each time it uses one. The table test checks
// names and addresses.
//
// Cheap to include; every function may be called from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct Endpoint {
  std::string_view name;
  std::string_view address;
};

// The weather text service.
extern const Endpoint kWeather;
// The ordinary web results page of the search service for the China region.
extern const Endpoint kBingCn;
// The web results page the brain's browser search opens, and the search
// vendor's link-forwarding address that its link script passes over (read
// without its scheme, "bing.com/ck/a").
extern const Endpoint kBingWeb;
extern const Endpoint kBingLinkForward;
// The SMTP submission servers of the mail providers the e-mail tool knows.
extern const Endpoint kSmtpQq;
extern const Endpoint kSmtpNetease;
extern const Endpoint kSmtpGmail;
extern const Endpoint kSmtpMicrosoft;
// The search APIs the agent's web search may use, and the HTML results
// page that needs no key.
extern const Endpoint kBraveSearch;
extern const Endpoint kBingApi;
extern const Endpoint kDuckDuckGo;

// The archives of the program's private runtimes (Linux x86-64 builds of
// the versions the runtime manager names). Unlike the others these are
// whole file addresses; a "#sha256=<64 hex digits>" suffix pins the
// archive's digest, which is then used instead of the publisher's checksum
// file.
extern const Endpoint kNodejsArchive;
extern const Endpoint kPythonArchive;
extern const Endpoint kUvArchive;

// The chat platforms. Each is a scheme and host; the channel code adds the
// paths. DINGTALK_API serves the access token, the stream registration,
// robot messages and file downloads; the console, log-in and documentation
// hosts are the pages of the one-click setup; DINGTALK_IP_PROBE is only the
// target a UDP socket is connected to (no packet is sent) so that the
// system picks the outgoing interface. FEISHU_API serves "/open-apis/" and
// the long-connection endpoint; FEISHU_CONSOLE is the developer console.
// WECHAT_WEB is the web File Transfer Assistant site.
extern const Endpoint kDingtalkApi;
extern const Endpoint kDingtalkConsole;
extern const Endpoint kDingtalkLogin;
extern const Endpoint kDingtalkDocs;
extern const Endpoint kDingtalkIpProbe;
extern const Endpoint kFeishuApi;
extern const Endpoint kFeishuConsole;
extern const Endpoint kWechatWeb;

// Every entry, in the order of endpoints.cpp.
const std::vector<const Endpoint*>& endpoints();

// "SORVANEBOT_ENDPOINT_" and the entry's name.
std::string endpoint_variable(const Endpoint& endpoint);

// The override when its variable is set and not empty, else the public
// address; a trailing "/" of the override is dropped.
std::string endpoint_url(const Endpoint& endpoint);

}  // namespace core
