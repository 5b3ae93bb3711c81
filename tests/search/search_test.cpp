#include "search/search.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "database/database.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FixtureReply;
using testing_support::WebFixture;

// Sets the proxy variables for one test and puts the old values back.
class ProxyEnvironment {
 public:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"};
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy a built client uses ("" for none), or the build's error.
std::string chosen_proxy(const std::optional<std::string>& explicit_proxy) {
  auto client = search::build_http_client(5, explicit_proxy);
  if (!client) return "error: " + client.error();
  return client->options().proxy.value_or("<library default>");
}

TEST(BuildHttpClient, ProxyRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> explicit_proxy;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt, ""},
      {"lower case alone", {{"https_proxy", "http://lower:1"}}, std::nullopt, "http://lower:1"},
      {"upper case first", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, std::nullopt,
       "http://upper:1"},
      {"empty upper case means none",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}, {"ALL_PROXY", "http://all:1"}},
       std::nullopt,
       ""},
      {"ALL_PROXY last", {{"ALL_PROXY", "all:3128"}}, std::nullopt, "http://all:3128"},
      {"unparsable environment value ignored", {{"HTTPS_PROXY", "http://bad host:1"}}, std::nullopt, ""},
      {"explicit wins over environment", {{"HTTPS_PROXY", "http://upper:1"}}, "explicit:8080",
       "http://explicit:8080"},
      {"explicit empty means none", {{"HTTPS_PROXY", "http://upper:1"}}, "", ""},
      {"explicit with scheme", {}, "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(chosen_proxy(c.explicit_proxy), c.proxy) << c.name;
  }
}

TEST(BuildHttpClient, FailuresAndTraces) {
  ProxyEnvironment env;
  auto bad = search::build_http_client(5, std::string("http://bad host:1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("代理配置错误: ")) << bad.error();

  auto no_ca = search::build_http_client(5, std::nullopt, {.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(no_ca);
  EXPECT_TRUE(no_ca.error().starts_with("创建 HTTP 客户端失败: ")) << no_ca.error();

  testing::internal::CaptureStderr();
  ASSERT_TRUE(search::build_http_client(5, std::string("http://alice:s3cret@proxy.test:8080")));
  env.set("HTTPS_PROXY", "bob:hunter2@envproxy.test:3128");
  ASSERT_TRUE(search::build_http_client(5, std::nullopt));
  std::string traces = testing::internal::GetCapturedStderr();
  EXPECT_NE(traces.find("[HTTP] Using proxy: http://proxy.test:8080\n"), std::string::npos) << traces;
  EXPECT_NE(traces.find("[HTTP] Using env proxy: envproxy.test:3128\n"), std::string::npos) << traces;
  for (const char* secret : {"alice", "s3cret", "bob", "hunter2"}) {
    EXPECT_EQ(traces.find(secret), std::string::npos) << secret;
  }
}

TEST(BuildHttpClient, ProxyForTraceDropsOnlyTheCredentials) {
  EXPECT_EQ(search::proxy_for_trace("http://u:p@h:1/x@y"), "http://h:1/x@y");
  EXPECT_EQ(search::proxy_for_trace("u:p@a@h:1"), "h:1");
  EXPECT_EQ(search::proxy_for_trace("http://h:1"), "http://h:1");
}

// A private tinyproxy in the foreground on a free loopback port.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir) : port_(test_support::free_loopback_port()) {
    auto conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                        << "LogLevel Info\nMaxClients 10\nViaProxyName \"sorvane-test\"\n";
    core::process::Command command{.argv = {"tinyproxy", "-d", "-c", conf.string()}, .env = core::process::current_environment()};
    auto child = core::process::Child::start(command, core::process::ChildOptions{.stderr_cap = 1 << 16});
    if (child) child_.emplace(std::move(*child));
    else error_ = child.error();
  }
  bool wait_ready(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }
  bool started() const { return child_.has_value(); }

 private:
  uint16_t port_;
  std::optional<core::process::Child> child_;
  std::string error_;
};

TEST(BuildHttpClient, RequestsGoThroughTheProxy) {
  ProxyEnvironment env;
  auto dir = testing_support::make_temp_dir("tinyproxy");
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.started()) << proxy.error();
  ASSERT_TRUE(proxy.wait_ready(5s));
  WebFixture web;
  web.route("/page", FixtureReply::text("through"));
  // Only the three variables decide; a loopback exception is not one of them.
  env.set("NO_PROXY", "127.0.0.1,localhost");

  for (bool from_env : {false, true}) {
    std::optional<std::string> explicit_proxy;
    if (from_env) env.set("HTTPS_PROXY", proxy.address().c_str());
    else explicit_proxy = proxy.address();
    auto client = search::build_http_client(5, explicit_proxy);
    ASSERT_TRUE(client) << client.error();
    core::http::Request request;
    request.url = web.url("/page");
    auto response = client->send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "through");
  }
  auto seen = web.requests("/page");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_NE(r.header("Via").value_or("").find("sorvane-test"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(SearchConfig, LoaderDefaultsAndTrace) {
  testing_support::TempHome home;
  auto db = database::Database::open();
  ASSERT_TRUE(db) << db.error();

  // The seeded skill may have stored values: start from no rows.
  auto loaded = [&] {
    testing::internal::CaptureStderr();
    auto c = search::load_search_config_from_db(**db);
    return std::pair(c, testing::internal::GetCapturedStderr());
  };
  auto [missing, missing_trace] = loaded();
  EXPECT_EQ(missing.search_base_url, database::kDefaultSearchBaseUrl);
  EXPECT_EQ(missing.brave_api_key, "");

  ASSERT_TRUE((*db)->set_config("search_base_url", ""));
  ASSERT_TRUE((*db)->set_config("brave_api_key", "BSA-very-secret-key"));
  auto [stored, trace] = loaded();
  EXPECT_EQ(stored.search_base_url, "");
  EXPECT_EQ(stored.brave_api_key, "BSA-very-secret-key");
  EXPECT_NE(trace.find("load_search_config_from_db: base_url = , api_key length = 19\n"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("secret"), std::string::npos);
}

TEST(SearchRecords, JsonKeepsFieldOrderAndRoundTrips) {
  search::SearchResponse r{"q", {{"t", "https://a", ""}, {"t2", "https://b", "d"}}, 2};
  core::OrderedJson j = r;
  EXPECT_EQ(j.dump(),
            R"({"query":"q","results":[{"title":"t","url":"https://a","description":""},)"
            R"({"title":"t2","url":"https://b","description":"d"}],"total_count":2})");
  search::SearchResponse back;
  core::Json parsed = core::Json::parse(j.dump());
  core::JsonReader reader(parsed);
  auto read = core::read_value(reader, back);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(back.results, r.results);
  EXPECT_EQ(core::OrderedJson(search::SearchConfig{"https://x", "k"}).dump(),
            R"({"search_base_url":"https://x","brave_api_key":"k"})");
}

TEST(SearchQuery, EncodesUtf8BytesAndBlanks) {
  EXPECT_EQ(search::encode_query("东方电子 股价"), "%E4%B8%9C%E6%96%B9%E7%94%B5%E5%AD%90%20%E8%82%A1%E4%BB%B7");
  EXPECT_EQ(search::encode_query("a-b_c.d~e+f&g=h"), "a-b_c.d~e%2Bf%26g%3Dh");
}

}  // namespace
