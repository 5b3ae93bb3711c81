// The builders of the Feishu setup's scripts over arbitrary values: every
// script they build parses, and what it hands to the browser is exactly
// the value it was built with (bytes that are not UTF-8 as U+FFFD). The
// scripts are read back in node in batches, a few hundred a run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/text.h"
#include "feishu/setup_scripts.h"
#include "support/script_readback.h"

namespace {

using nlohmann::json;

class Batch {
 public:
  ~Batch() { flush(); }
  void add(const std::string& name, const std::string& script, json expect) {
    // Whatever the value, the text holds no raw line separator, no "</"
    // and nothing but UTF-8.
    if (script.find("</") != std::string::npos || script.find("\u2028") != std::string::npos ||
        script.find("\u2029") != std::string::npos || core::utf8_sanitize(script) != script)
      std::abort();
    cases_.push_back({{"name", name}, {"script", script}, {"expect", std::move(expect)}});
    if (cases_.size() >= 600) flush();
  }
  void flush() {
    if (cases_.empty()) return;
    const json failures = testing_support::script_readback(cases_);
    if (!failures.empty()) {
      std::fprintf(stderr, "%s\n", failures.dump(1).c_str());
      std::abort();
    }
    cases_ = json::array();
  }

 private:
  json cases_ = json::array();
};

Batch& batch() {
  static Batch b;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The token is the first half, the App ID the rest.
  const std::string_view token = input.substr(0, size / 2);
  const std::string_view app_id = input.substr(size / 2);
  const std::string meant_token = core::utf8_sanitize(token);
  // The App ID reaches the console as one encoded path segment.
  const std::string meant_id = feishu::app_path_segment(app_id);

  const struct {
    const char* name;
    std::string script;
    const feishu::ConsoleCall& call;
  } calls[] = {
      {"grant", feishu::permission_grant_script(token, app_id), feishu::kPermissionGrantCall},
      {"mode", feishu::event_mode_script(token, app_id), feishu::kEventModeCall},
      {"subscription", feishu::event_subscription_script(token, app_id), feishu::kEventSubscriptionCall},
  };
  for (const auto& c : calls)
    batch().add(c.name, c.script,
                {{"arg", {{"token", meant_token}, {"appId", meant_id}, {"path", c.call.path}, {"body", c.call.body}}}});

  batch().add("version", feishu::version_release_script(app_id),
              {{"url", feishu::app_page_url(app_id) + "/apprelease/version"}});

  // Credentials as stored text, and a cookie value of any bytes inside a
  // well-formed document.
  if (auto script = feishu::cookie_injection_script(input)) {
    auto parsed = core::parse_json_value(input);
    if (!parsed) std::abort();
    json cookies = nullptr;
    if (parsed->is_object() && parsed->contains("cookiesArray") && (*parsed)["cookiesArray"].is_array())
      cookies = json::parse(core::dump_compact((*parsed)["cookiesArray"]));
    batch().add("stored credentials", *script, {{"cookies", cookies}});
  }
  const json cookie = json::array({{{"name", "session"}, {"value", core::utf8_sanitize(input)}}});
  auto wrapped = feishu::cookie_injection_script(core::dump_compact(json{{"cookiesArray", cookie}}));
  if (!wrapped) std::abort();
  batch().add("cookie value", *wrapped, {{"cookies", cookie}});
  return 0;
}
