// The WeChat window commands through the router, against the loopback model
// peer, the fake desktop, stand-in desktop tools and a stand-in python3 that
// sits on the window-origin child's PATH only.
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/config.h"
#include "chat_flow.h"
#include "commands/wechat_native.h"
#include "core/clock.h"
#include "core/process.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"

namespace {

namespace w = commands::wechat_native;
namespace la = local_automation;
using cmdtest::Fixture;
using testing_support::DesktopTools;
using testing_support::FakeDesktop;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::ordered_json;
using Events = std::vector<std::string>;
using namespace std::chrono_literals;

using testing_support::kChat;

// Builds a text from pairs of indent and line, joined by line breaks: {0, "{"} and {2, "a"} give
// "{", a break, two spaces and "a". The last line gets a break only when final_break is set.
std::string lines(std::initializer_list<std::pair<int, const char*>> table, bool final_break = false) {
  std::string out;
  bool first = true;
  for (const auto& [indent, text] : table) {
    if (!first) out += '\n';
    first = false;
    out += std::string(indent, ' ') + text;
  }
  if (final_break) out += '\n';
  return out;
}

// Waits return at once and are written into the desktop's record, so that
// a test sees them in order with the clicks and the typing.
class EventClock final : public core::Clock {
 public:
  explicit EventClock(FakeDesktop& desk) : desk_(desk) {}
  SystemTime now() const override { return base_.now(); }
  SteadyTime steady_now() const override { return base_.steady_now(); }
  bool sleep_until(SteadyTime t, const core::CancelToken*) override {
    // base_ is not advanced by these waits, so the difference is the full length asked for: a wait
    // of 300 ms is recorded as "wait 300". The cancel token is not looked at.
    desk_.record("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - base_.steady_now()).count()));
    return true;
  }
  Timer call_at(SteadyTime t, std::function<void()> fn) override { return base_.call_at(t, std::move(fn)); }

 private:
  // A plain reference, so the desktop has to outlive the clock; Wechat declares desk before clock
  // for that reason.
  FakeDesktop& desk_;
  core::ManualClock base_{core::ManualClock::Sleeps::pass};
};

std::shared_ptr<FakeDesktop> wechat_desktop() {
  auto d = std::make_shared<FakeDesktop>();
  d->screens = {{1, 0, 0, 1920, 1080, 1.0f}};
  FakeDesktop::Window win;
  // The window lies at 100,50, which is also the default origin that python3 prints in Wechat.
  // Tests that give another origin show that clicks follow the script's output and not these
  // bounds.
  win.info = {42, "WeChat", "", 100, 50, 800, 600};
  win.app_name = "WeChat";
  const uint8_t green[4] = {0x10, 0xa0, 0x30, 255};
  // The bitmap is 4 by 3 pixels, unlike the window's 800 by 600, so a test can tell that the model
  // got the captured pixels.
  win.bitmap = testing_support::solid_bitmap(platform::desktop::PixelFormat::bgra8, 4, 3, green);
  d->windows = {win};
  return d;
}

// An environment whose PATH is only this folder.
std::vector<std::string> path_only(const std::filesystem::path& folder) {
  // Works on a copy of the environment: the other variables stay as they are, and the test
  // program's own PATH is not touched.
  auto env = core::process::current_environment();
  core::process::set_variable(env, "PATH", folder.string());
  return env;
}

// WeChat's window on the fake desktop, the model settings enabled and
// pointing at the peer, python3 answering `origin`.
struct Wechat {
  Fixture f;
  ModelPeer peer;
  DesktopTools tools;
  std::shared_ptr<FakeDesktop> desk = wechat_desktop();
  testing_support::Installed installed{desk};
  EventClock clock{*desk};
  std::filesystem::path python_dir = tools.child_only("python3");
  // These waits belong to the whole process, so the old values are read before the constructor
  // sets them to zero, and the destructor puts them back.
  std::chrono::milliseconds old_activation = la::activation_wait(), old_click = la::click_wait();

  explicit Wechat(const std::string& origin = "100,50") {
    cmdtest::use_peer_model(f, peer);
    EXPECT_TRUE(f.db->set_config("ai_enabled", "true"));
    // With an empty origin no answer is set up for python3 at all.
    if (!origin.empty()) tools.rule("python3", "", 0, origin);
    w::Settings s;
    // The settings are shared by the whole process and now point at this object's clock, so no two
    // Wechat objects may be in use at once.
    s.clock = &clock;
    s.request_limit = 5s;
    s.script_env = path_only(python_dir);
    w::set_settings(s);
    // With these two at zero, the waits in a test's record are the ones that go through the clock
    // in the settings.
    la::set_activation_wait(0ms);
    la::set_click_wait(0ms);
  }
  ~Wechat() {
    // Must come before the members are destroyed, because the settings still hold the address of
    // clock.
    w::set_settings({});
    la::set_activation_wait(old_activation);
    la::set_click_wait(old_click);
  }

  void answer(const std::string& text) { peer.enqueue(kChat, PeerReply::with_text(text)); }
  // A command that answers a text: the text, or the rejection.
  Result<std::string> text(const std::string& command, const std::string& payload = "{}") {
    // An answer is JSON text, so a string arrives in quotes and is parsed to get the bare text. A
    // rejection passes through unchanged, which lets a test compare either outcome with one
    // Result.
    auto got = f.call(command, payload);
    if (!got) return got;
    return nlohmann::json::parse(*got).get<std::string>();
  }
  // The prompt of the last model request.
  std::string last_prompt() {
    // The prompt is the first content part of the first message. Without any request the answer is
    // an empty text, so a comparison fails instead of the lookup.
    auto sent = peer.requests(kChat);
    if (sent.empty()) return "";
    return sent.back().json()["messages"][0]["content"][0]["text"];
  }
  Events input() {
    Events out;
    for (auto& e : desk->events()) out.push_back(e);
    return out;
  }
  int python_runs() {
    int n = 0;
    // Tool calls of other programs, such as open, are in the same list, so they are filtered by
    // the program's name.
    for (const auto& c : tools.calls()) n += !c.empty() && c[0] == "python3";
    return n;
  }
};

// ---- Prompts and the script ------------------------------------------------

TEST(WechatPrompts, ByteForByte) {
  // The key names in this example JSON are the ones the reading code looks up: contacts, name,
  // has_unread, last_message and current_chat. Changing a key in the prompt means changing the
  // reader too.
  EXPECT_EQ(w::contacts_prompt(),
            lines({{0, "请仔细分析这张微信截图，识别左侧的联系人列表（聊天列表）。"},
                   {0, ""},
                   {0, "请以 JSON 格式返回结果，格式如下："},
                   {0, "{"},
                   {2, "\"contacts\": ["},
                   {4, "{\"name\": \"联系人名称\", \"has_unread\": false, \"last_message\": \"最后一条消息预览\"},"},
                   {4, "..."},
                   {2, "],"},
                   {2, "\"current_chat\": \"当前正在聊天的联系人名称（如果有的话）\""},
                   {0, "}"},
                   {0, ""},
                   {0, "注意："},
                   {0, "1. 只返回 JSON，不要有其他文字"},
                   {0, "2. 如果某个联系人旁边有未读消息标记（红点或数字），设置 has_unread 为 true"},
                   {0, "3. current_chat 是右侧聊天区域显示的联系人名称"},
                   {0, "4. 如果无法识别，返回空数组 {\"contacts\": [], \"current_chat\": null}"}}));
  // This example has no current_chat, and the unread command leaves that field null even when the
  // model sends one.
  EXPECT_EQ(w::unread_prompt(),
            lines({{0, "请仔细分析这张微信截图，找出左侧联系人列表中有未读消息标记（红点或数字）的联系人。"},
                   {0, ""},
                   {0, "请以 JSON 格式返回结果："},
                   {0, "{"},
                   {2, "\"contacts\": ["},
                   {4, "{\"name\": \"联系人名称\", \"has_unread\": true, \"last_message\": \"消息预览（如果可见）\"},"},
                   {4, "..."},
                   {2, "]"},
                   {0, "}"},
                   {0, ""},
                   {0, "注意："},
                   {0, "1. 只返回有未读消息的联系人"},
                   {0, "2. 只返回 JSON，不要有其他文字"},
                   {0, "3. 如果没有未读消息，返回空数组 {\"contacts\": []}"}}));
  // The number asked for is written into the sentence; the keys content, is_self and time are
  // those that messages_of reads.
  EXPECT_EQ(w::messages_prompt(10),
            lines({{0, "请仔细分析这张微信截图，识别右侧聊天区域的消息内容。"},
                   {0, ""},
                   {0, "请以 JSON 格式返回最近 10 条消息，格式如下："},
                   {0, "{"},
                   {2, "\"current_chat\": \"当前聊天的联系人名称\","},
                   {2, "\"messages\": ["},
                   {4, "{\"content\": \"消息内容\", \"is_self\": false, \"time\": \"时间（如果可见）\"},"},
                   {4, "..."},
                   {2, "]"},
                   {0, "}"},
                   {0, ""},
                   {0, "注意："},
                   {0, "1. 只返回 JSON，不要有其他文字"},
                   {0, "2. is_self 为 true 表示我发的消息（通常在右侧），false 表示对方的消息（通常在左侧）"},
                   {0, "3. 按时间顺序排列，最新的在最后"},
                   {0, "4. 如果没有聊天消息，返回空数组"}}));
  // The name goes in exactly as given, with its quote unescaped, because the prompt is prose for
  // the model and is not parsed as JSON.
  EXPECT_EQ(w::contact_position_prompt("张\"三"),
            lines({{0, "请仔细分析这张微信截图，找到联系人 \"张\"三\" 在左侧列表中的位置。"},
                   {0, ""},
                   {0, "请以 JSON 格式返回该联系人所在位置的中心点坐标（相对于整个截图的像素坐标）:"},
                   {0, "{"},
                   {2, "\"found\": true,"},
                   {2, "\"x\": 100,"},
                   {2, "\"y\": 200"},
                   {0, "}"},
                   {0, ""},
                   {0, "如果找不到这个联系人，返回:"},
                   {0, "{"},
                   {2, "\"found\": false,"},
                   {2, "\"x\": 0,"},
                   {2, "\"y\": 0"},
                   {0, "}"},
                   {0, ""},
                   {0, "只返回 JSON，不要有其他文字。"}}));
  // Both elements are asked for in one request, each with its own found flag, so the command can
  // say which of the two is missing.
  EXPECT_EQ(w::send_targets_prompt(),
            lines({{0, "请仔细分析这张微信截图，找到以下两个元素的位置："},
                   {0, "1. 消息输入框（通常在聊天区域底部，用于输入消息的文本框）"},
                   {0, "2. 发送按钮（通常在输入框右侧或下方）"},
                   {0, ""},
                   {0, "请以 JSON 格式返回这两个元素的中心点坐标（相对于整个截图的像素坐标）:"},
                   {0, "{"},
                   {2, "\"input_box\": {\"x\": 300, \"y\": 600, \"found\": true},"},
                   {2, "\"send_button\": {\"x\": 500, \"y\": 600, \"found\": true}"},
                   {0, "}"},
                   {0, ""},
                   {0, "如果找不到某个元素，设置 found 为 false。"},
                   {0, "只返回 JSON，不要有其他文字。"}}));
}

TEST(WechatWindowOrigin, ScriptEscapesTheNameAsAPythonLiteral) {
  // The name lands inside a double-quoted Python string, so a quote and a backslash each get a
  // backslash in front. Without that, We"Ch would end the literal early and break the script. When
  // no window matches, the script prints -1,-1, which the reading rule turns into no origin.
  EXPECT_EQ(w::window_position_script("We\"Ch\\at"),
            lines({{0, ""},
                   {0, "import Quartz"},
                   {0, ""},
                   {0, "def get_window_bounds(app_name):"},
                   {4, "window_list = Quartz.CGWindowListCopyWindowInfo("},
                   {8, "Quartz.kCGWindowListOptionOnScreenOnly | Quartz.kCGWindowListExcludeDesktopElements,"},
                   {8, "Quartz.kCGNullWindowID"},
                   {4, ")"},
                   {4, "for window in window_list:"},
                   {8, "owner = window.get(\"kCGWindowOwnerName\", \"\")"},
                   {8, "if app_name.lower() in owner.lower():"},
                   {12, "bounds = window.get(\"kCGWindowBounds\", {})"},
                   {12, "x = bounds.get(\"X\", 0)"},
                   {12, "y = bounds.get(\"Y\", 0)"},
                   {12, "print(f\"{x},{y}\")"},
                   {12, "return"},
                   {4, "print(\"-1,-1\")"},
                   {0, ""},
                   {0, "get_window_bounds(\"We\\\"Ch\\\\at\")"}},
                  true));
}

TEST(WechatWindowOrigin, ReadingRule) {
  using Origin = std::optional<std::pair<int32_t, int32_t>>;
  // Two whole numbers from 0 to INT32_MAX with one comma between them. Blanks around the whole
  // text are trimmed and a plus sign is accepted, but a blank after the comma, a decimal point, a
  // third number or a missing one gives no origin.
  const std::pair<const char*, Origin> cases[] = {
      {"10,20", std::pair{10, 20}},
      {"  0,0\n", std::pair{0, 0}},
      {"+3,4", std::pair{3, 4}},
      {"2147483647,1", std::pair{INT32_MAX, 1}},
      {"-1,-1", std::nullopt},
      {"-5,10", std::nullopt},
      {"0.0,25.0", std::nullopt},
      {"1,2,3", std::nullopt},
      {"10, 20", std::nullopt},
      {"2147483648,1", std::nullopt},
      {"10", std::nullopt},
      {",", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(w::parse_window_origin(output), want) << output;
}

TEST(WechatWindowOrigin, RunsPythonOnItsOwnPath) {
  DesktopTools tools;
  const auto dir = tools.child_only("python3");
  w::Settings s;
  s.script_env = path_only(dir);
  w::set_settings(s);

  // The answer holds for a single call, so the checks that follow set up their own.
  tools.once("python3", "", 0, "10,20");
  EXPECT_EQ(w::get_app_window_position("WeChat"), (std::pair<int32_t, int32_t>{10, 20}));
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Name and arguments are compared one by one: the script is passed whole after -c as a single
  // argument.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"python3", "-c", w::window_position_script("WeChat")}));

  // The output would be readable, but the exit code decides first.
  tools.once("python3", "", 1, "10,20");
  EXPECT_EQ(w::get_app_window_position("WeChat"), std::nullopt) << "a script that exits 1";
  tools.once("python3", "", 0, "-1,-1");
  EXPECT_EQ(w::get_app_window_position("WeChat"), std::nullopt);

  // The program's PATH (the desktop tools' folder) has no python3.
  s.script_env.reset();
  w::set_settings(s);
  EXPECT_EQ(w::get_app_window_position("WeChat"), std::nullopt) << "python3 missing";
  // Still the three earlier calls, so the last lookup failed because nothing was started and not
  // because of what a script printed.
  EXPECT_EQ(tools.calls().size(), 3u);
  // The settings outlive the test, so they are put back for whatever runs next.
  w::set_settings({});
}

// ---- Reading the model's answer ----------------------------------------------

TEST(WechatAnswer, FencesAndExactlyOneValue) {
  // Blanks at both ends go, including the wide blank U+3000, and so do fences, even repeated ones.
  // Backticks inside a JSON string stay. What is left may be any single JSON value, such as an
  // array or true.
  const std::pair<const char*, const char*> read[] = {
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"  ```json```json\n{\"a\": 1}``````\n ", R"({"a":1})"},
      {"```\n[1, 2]\n```", "[1,2]"},
      {"\u3000{\"a\": \"```\"}\n", R"({"a":"```"})"},
      {"true", "true"},
  };
  for (const auto& [answer, want] : read) {
    auto got = w::read_answer(answer);
    ASSERT_TRUE(got) << answer << ": " << got.error();
    EXPECT_EQ(got->dump(), want) << answer;
  }
  // Text before or after the value, a second value, an empty rest and an object that is not closed
  // are all errors; the reader does not search for JSON inside a sentence.
  for (const char* bad : {"好的，结果如下：{\"a\": 1}", "{\"a\": 1} 以上", "{} {}", "", "```json\n```", "```json {\"a\":1"}) {
    EXPECT_FALSE(w::read_answer(bad)) << bad;
  }
}

TEST(WechatAnswer, ListsAreAllOrNothing) {
  using C = std::vector<w::WechatContact>;
  // An entry needs a name and a boolean has_unread, while last_message may be missing or null. One
  // bad entry empties the whole list, the good ones included: A is valid in the second case, yet
  // the result is empty because B has no has_unread.
  const std::pair<const char*, C> contacts[] = {
      {R"({"contacts":[{"name":"A","has_unread":true,"last_message":"hi"},{"name":"B","has_unread":false}]})",
       C{{"A", true, "hi"}, {"B", false, std::nullopt}}},
      {R"({"contacts":[{"name":"A","has_unread":true},{"name":"B"}]})", C{}},
      {R"({"contacts":[{"name":"A","has_unread":"yes"}]})", C{}},
      {R"({"contacts":[{"name":"A","has_unread":true,"last_message":7}]})", C{}},
      {R"({"contacts":[{"name":"A","has_unread":true,"last_message":null}]})", C{{"A", true, std::nullopt}}},
      {R"({"contacts":{"name":"A","has_unread":true}})", C{}},
      {R"({"contacts":null})", C{}},
      {R"({})", C{}},
      {R"([{"name":"A","has_unread":true}])", C{}},
  };
  // These functions report no error: a wrong shape and a truly empty list look the same to the
  // caller.
  for (const auto& [text, want] : contacts) EXPECT_EQ(w::contacts_of(core::Json::parse(text)), want) << text;
  using M = std::vector<w::WechatChatMessage>;
  EXPECT_EQ(w::messages_of(core::Json::parse(R"({"messages":[{"content":"你好","is_self":true,"time":"10:00"},)"
                                             R"({"content":"在吗","is_self":false}]})")),
            (M{{"你好", true, "10:00"}, {"在吗", false, std::nullopt}}));
  // is_self is required in the same way, so a message without it gives an empty list.
  EXPECT_EQ(w::messages_of(core::Json::parse(R"({"messages":[{"content":"你好"}]})")), M{});
}

TEST(WechatAnswer, Coordinates) {
  // An integer that fits in 64 bits keeps its low 32 bits: 4294967301 is 2^32 + 5 and gives 5, and
  // 2147483648 turns into INT32_MIN. A number beyond the signed 64-bit range, a fraction, a string
  // or a missing key gives 0, so 0 can also mean unreadable.
  const std::pair<const char*, int32_t> cases[] = {
      {R"({"x":35})", 35},
      {R"({"x":-7})", -7},
      {R"({"x":4294967301})", 5},
      {R"({"x":2147483648})", INT32_MIN},
      {R"({"x":-4294967297})", -1},
      {R"({"x":9223372036854775807})", -1},
      {R"({"x":9223372036854775808})", 0},
      {R"({"x":12.5})", 0},
      {R"({"x":"35"})", 0},
      {R"({"x":null})", 0},
      {R"({"x":true})", 0},
      {R"({})", 0},
      {R"([35])", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(w::coordinate(core::Json::parse(text), "x"), want) << text;
}

// ---- The model request -------------------------------------------------------

TEST(WechatModelRequest, OnePngMessageWithSortedKeys) {
  Wechat t;
  t.answer(R"({"contacts":[]})");
  ASSERT_TRUE(t.f.call("wechat_native_get_contacts"));
  auto sent = t.peer.requests(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-peer");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Parsed into ordered_json, so the keys come out in the order in which they were sent.
  Json body = sent[0].json();
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model"}));
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["model"], "peer-model");
  ASSERT_EQ(body["messages"].size(), 1u) << "no system message";
  const Json& m = body["messages"][0];
  EXPECT_EQ(m["role"], "user");
  ASSERT_EQ(m["content"].size(), 2u);
  // ordered_json compares objects with their order, so text has to stand before type here as well.
  EXPECT_EQ(m["content"][0], (Json{{"text", w::contacts_prompt()}, {"type", "text"}}));
  EXPECT_EQ(m["content"][1]["type"], "image_url");
  const std::string url = m["content"][1]["image_url"]["url"];
  const std::string prefix = "data:image/png;base64,";
  // rfind with position 0 can match only at the start, so this checks the prefix without searching
  // the long picture text.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  auto picture = testing_support::decode_base64_png(url.substr(prefix.size()));
  // The size is that of the fake window's bitmap: the capture reaches the model without being
  // scaled.
  EXPECT_EQ(picture.width, 4);
  EXPECT_EQ(picture.height, 3);
}

TEST(WechatModelRequest, Failures) {
  ModelPeer peer;
  ai::AiConfig config;
  config.enabled = true;
  // Two slashes at the end, to show that the path is joined without doubled slashes; otherwise the
  // request would miss the path on which the replies are queued.
  config.api_base_url = peer.base_url() + "//";
  config.api_key = "sk-x";
  config.model = "m";
  w::Settings s;
  // Bounds the stalled reply below, which would otherwise hold the test for as long as the default
  // limit.
  s.request_limit = 500ms;
  w::set_settings(s);
  auto ask = [&] { return w::analyze_image_with_ai(config, "AAAA", "看图"); };

  peer.enqueue(kChat, PeerReply::with_text("结果"));
  EXPECT_EQ(ask(), Result<std::string>("结果")) << "trailing slashes go";

  struct Case {
    PeerReply reply;
    std::string error;
    bool prefix;  // the error starts with it
  };
  // HTTP errors carry the status and the body. A body that is not JSON, JSON without a text at the
  // expected place and a broken connection each have a text of their own, so a caller can tell
  // them apart.
  const Case cases[] = {
      {PeerReply::with_status(401, "bad key"), "API 返回错误 401 Unauthorized: bad key", false},
      {PeerReply::with_status(503), "API 返回错误 503 Service Unavailable: ", true},
      {PeerReply::with_body("<html>"), "解析响应失败: ", true},
      {PeerReply::with_body(R"({"choices":[]})"), "无法从 API 响应中提取内容", false},
      {PeerReply::with_body(R"({"choices":[{"message":{"content":null}}]})"), "无法从 API 响应中提取内容", false},
      {PeerReply::with_body(R"({"choices":[{"message":{"content":5}}]})"), "无法从 API 响应中提取内容", false},
      {PeerReply::with_body(R"({"answer":"x"})"), "无法从 API 响应中提取内容", false},
      {PeerReply::stalled(), "API 请求失败: ", true},
      {PeerReply::closed(), "API 请求失败: ", true},
  };
  for (const auto& c : cases) {
    // One reply for one request: a failure is reported at once, and a retry would find no reply of
    // its own in the queue.
    peer.enqueue(kChat, c.reply);
    auto got = ask();
    ASSERT_FALSE(got) << c.error;
    // Only the start is compared where the rest depends on the JSON parser, the HTTP library or
    // the peer's default body.
    if (c.prefix) {
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }

  // With a limit of zero the client itself cannot be built. No reply is queued, as the error comes
  // before any request.
  s.request_limit = 0ms;
  w::set_settings(s);
  auto no_client = ask();
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().rfind("创建 HTTP 客户端失败: ", 0), 0u) << no_client.error();
  w::set_settings({});
}

// ---- The reading commands ----------------------------------------------------

TEST(WechatReading, AnswersOfTheThreeCommands) {
  struct Case {
    const char* command;
    const char* payload;
    std::string answer;
    std::string want;  // the result's JSON
  };
  // The result carries all five keys whatever the command. A list that the command does not read
  // is null, while one that it read but could not use is an empty array with success still true. A
  // current_chat that is not a string, such as 7, becomes null. The unread query passes on what
  // the model lists, even an entry with has_unread false.
  const Case cases[] = {
      {"wechat_native_get_contacts", "{}",
       "```json\n{\"contacts\": [{\"name\": \"A\", \"has_unread\": true, \"last_message\": \"hi\"}], \"current_chat\": "
       "\"A\"}\n```",
       R"({"success":true,"contacts":[{"name":"A","has_unread":true,"last_message":"hi"}],"messages":null,)"
       R"("current_chat":"A","error":null})"},
      {"wechat_native_get_contacts", "{}", R"({"contacts":[{"name":"A","has_unread":true},{"name":"B"}]})",
       R"({"success":true,"contacts":[],"messages":null,"current_chat":null,"error":null})"},
      {"wechat_native_get_contacts", "{}", R"({"contacts":[],"current_chat":7})",
       R"({"success":true,"contacts":[],"messages":null,"current_chat":null,"error":null})"},
      {"wechat_native_get_unread", "{}", R"({"contacts":[{"name":"A","has_unread":false}],"current_chat":"A"})",
       R"({"success":true,"contacts":[{"name":"A","has_unread":false,"last_message":null}],"messages":null,)"
       R"("current_chat":null,"error":null})"},
      {"wechat_native_get_messages", "{}",
       R"({"current_chat":"B","messages":[{"content":"你好","is_self":true,"time":"10:00"},)"
       R"({"content":"在吗","is_self":false}]})",
       R"({"success":true,"contacts":null,"messages":[{"content":"你好","is_self":true,"time":"10:00"},)"
       R"({"content":"在吗","is_self":false,"time":null}],"current_chat":"B","error":null})"},
      {"wechat_native_get_messages", R"({"count":3})", R"({"messages":"none"})",
       R"({"success":true,"contacts":null,"messages":[],"current_chat":null,"error":null})"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no queued answer or request is carried over from the case
    // before.
    Wechat t;
    t.answer(c.answer);
    auto got = t.f.call(c.command, c.payload);
    ASSERT_TRUE(got) << c.command << ": " << got.error();
    // Compares the raw text, so the order of the keys and the written nulls count too.
    EXPECT_EQ(*got, c.want) << c.command << " " << c.answer;
  }
}

TEST(WechatReading, PromptsAndCount) {
  Wechat t;
  const std::pair<const char*, std::string> cases[] = {
      {"wechat_native_get_contacts", w::contacts_prompt()},
      {"wechat_native_get_unread", w::unread_prompt()},
  };
  for (const auto& [command, prompt] : cases) {
    // An empty object is valid JSON and reads as empty lists, so the command succeeds and only the
    // prompt is of interest.
    t.answer("{}");
    ASSERT_TRUE(t.f.call(command));
    EXPECT_EQ(t.last_prompt(), prompt) << command;
  }
  t.answer("{}");
  ASSERT_TRUE(t.f.call("wechat_native_get_messages", R"({"count":null})"));
  EXPECT_EQ(t.last_prompt(), w::messages_prompt(10)) << "ten without a count";
  t.answer("{}");
  ASSERT_TRUE(t.f.call("wechat_native_get_messages", R"({"count":25})"));
  EXPECT_EQ(t.last_prompt(), w::messages_prompt(25));
  // The payload is refused before any work, so no model answer is queued for it.
  EXPECT_FALSE(t.f.call("wechat_native_get_messages", R"({"count":-1})")) << "an unsigned count";
}

TEST(WechatReading, ParseErrorsKeepTheirThreeForms) {
  const std::string answer = "好的，结果如下：{\"contacts\": []}";
  // Takes the parser's wording from read_answer itself, so the test fixes the text around it and
  // not the JSON library's message.
  const std::string reader = w::read_answer(answer).error();
  // The contacts and messages commands add the model's raw answer, each with its own label, while
  // the unread query leaves it out.
  const std::pair<const char*, std::string> cases[] = {
      {"wechat_native_get_contacts", "解析 AI 返回失败: " + reader + " - 原始返回: " + answer},
      {"wechat_native_get_unread", "解析失败: " + reader},
      {"wechat_native_get_messages", "解析失败: " + reader + " - 原始: " + answer},
  };
  for (const auto& [command, error] : cases) {
    Wechat t;
    t.answer(answer);
    // For the reading commands an unreadable answer is a normal result with success false; the two
    // acting commands reject in the same situation.
    Json r = t.f.json(command);
    EXPECT_EQ(r["success"], false) << command;
    EXPECT_EQ(r["error"], error) << command;
    EXPECT_EQ(r["contacts"], nullptr);
    EXPECT_EQ(r["messages"], nullptr);
  }
}

// ---- Preparation, shared by the five -------------------------------------------

const char* const kPictureCommands[] = {"wechat_native_get_contacts", "wechat_native_get_unread",
                                        "wechat_native_get_messages", "wechat_native_select_contact",
                                        "wechat_native_send_message"};

// The least payload each command accepts: the acting ones have a required field, the reading ones
// need none.
std::string payload_of(std::string_view command) {
  if (command == "wechat_native_select_contact") return R"({"contactName":"张三"})";
  if (command == "wechat_native_send_message") return R"({"message":"你好"})";
  return "{}";
}

// Separates commands that only look, and put some failures into their result, from the two that
// click and type and always reject.
bool reading(std::string_view command) {
  return command != "wechat_native_select_contact" && command != "wechat_native_send_message";
}

TEST(WechatPreparation, ActivationFailureRejectsBeforeTheCapture) {
  for (const char* command : kPictureCommands) {
    Wechat t;
    // Both tools have to fail, since the activation tries several ways and succeeds with the first
    // that works.
    t.tools.rule("open", "", 1);
    t.tools.rule("osascript", "", 1);
    EXPECT_EQ(t.f.error(command, payload_of(command)), "三种方式均无法激活应用: WeChat") << command;
    // The usual "wait 300" is missing as well, so the command gave up before the pause that comes
    // ahead of the capture.
    EXPECT_EQ(t.input(), Events{}) << "no wait, no capture";
    EXPECT_EQ(t.peer.request_count(kChat), 0u);
  }
}

TEST(WechatPreparation, CaptureFailures) {
  struct Case {
    const char* what;
    la::ScreenshotResult shot;
    // When a failed capture has no text of its own, the reading commands pass on a null error,
    // while the acting ones fall back to a fixed text.
    std::optional<std::string> reading_error;  // none: the reading commands reject too
    std::string acting_error;
  };
  la::ScreenshotResult failed_with_text;
  failed_with_text.error = "窗口不见了";
  la::ScreenshotResult no_image;
  no_image.success = true;
  const Case cases[] = {
      {"failed with a text", failed_with_text, "窗口不见了", "窗口不见了"},
      {"failed without a text", la::ScreenshotResult{}, std::nullopt, "截图失败"},
      {"no image", no_image, std::nullopt, "截图成功但没有图像数据"},
  };
  for (const auto& c : cases) {
    for (const char* command : kPictureCommands) {
      Wechat t;
      // Starts from the settings that Wechat has just made, so the clock and the script's
      // environment stay and only the capture is replaced.
      auto s = w::settings();
      s.capture = [&](const std::string& app) {
        EXPECT_EQ(app, "WeChat");
        // Refers to the loop's case, which is in order because t is destroyed, and the settings
        // with it reset, before the next case begins.
        return c.shot;
      };
      w::set_settings(s);
      const bool is_reading = reading(command);
      // A failed capture becomes a result with success false. A capture that claims success but
      // has no image is rejected by reading and acting commands alike.
      if (is_reading && c.shot.success == false) {
        Json r = t.f.json(command, payload_of(command));
        EXPECT_EQ(r, (Json{{"success", false}, {"contacts", nullptr}, {"messages", nullptr}, {"current_chat", nullptr},
                           {"error", c.reading_error ? Json(*c.reading_error) : Json(nullptr)}}))
            << c.what << " " << command;
      } else {
        EXPECT_EQ(t.f.error(command, payload_of(command)), c.acting_error) << c.what << " " << command;
      }
      EXPECT_EQ(t.peer.request_count(kChat), 0u) << c.what << " " << command;
    }
  }
}

TEST(WechatPreparation, RealCaptureFailureReachesTheResult) {
  Wechat t;
  t.desk->windows.clear();  // the window path fails; the fallback cannot read bounds
  Json r = t.f.json("wechat_native_get_unread");
  EXPECT_EQ(r["success"], false);
  // The same error arrives in two ways: inside the result for a reading command and as a rejection
  // for an acting one.
  EXPECT_EQ(r["error"], "解析窗口信息失败: ");
  EXPECT_EQ(t.f.error("wechat_native_send_message", R"({"message":"x"})"), "解析窗口信息失败: ");
}

TEST(WechatPreparation, DisabledModelSettings) {
  // The unread query is not in this table because it does not look at the enabled flag; the second
  // half of the test covers it.
  const std::pair<const char*, const char*> cases[] = {
      {"wechat_native_get_contacts", "AI 未启用，请先在设置中启用"},
      {"wechat_native_get_messages", "AI 未启用"},
      {"wechat_native_select_contact", "AI 未启用"},
      {"wechat_native_send_message", "AI 未启用"},
  };
  for (const auto& [command, error] : cases) {
    Wechat t;
    ASSERT_TRUE(t.f.db->set_config("ai_enabled", "false"));
    EXPECT_EQ(t.f.error(command, payload_of(command)), error);
    EXPECT_EQ(t.peer.request_count(kChat), 0u);
    // The pause has been recorded, so the model settings are checked only after the window was
    // activated and captured.
    EXPECT_EQ(t.input(), Events{"wait 300"}) << "after the capture";
  }
  Wechat t;
  ASSERT_TRUE(t.f.db->set_config("ai_enabled", "false"));
  t.answer(R"({"contacts":[]})");
  EXPECT_EQ(t.f.json("wechat_native_get_unread")["success"], true) << "the unread query goes on";
  EXPECT_EQ(t.peer.request_count(kChat), 1u);
}

TEST(WechatPreparation, ModelFailureRejects) {
  // A failed request rejects for the reading commands too, unlike an unreadable answer, which they
  // report inside their result.
  for (const char* command : kPictureCommands) {
    Wechat t;
    t.peer.enqueue(kChat, PeerReply::with_status(401, "no"));
    EXPECT_EQ(t.f.error(command, payload_of(command)), "API 返回错误 401 Unauthorized: no") << command;
  }
}

// ---- Selecting a contact -----------------------------------------------------

TEST(WechatSelectContact, Table) {
  struct Case {
    const char* what;
    std::string answer;
    std::string origin;  // python3's output
    Result<std::string> want;
    Events input;
    // Tells how far the command got: 0 means it stopped at the model's answer, 1 that it went on
    // to ask for the window's origin.
    int python_runs;
  };
  const Events none{"wait 300"};
  // The checks run in this order: found must be the boolean true, the position must not be 0,0,
  // and the window must have an origin. A fraction or a string reads as 0, so 1.5 and "2" count as
  // no position. A single 0 is fine: 0,35 plus the origin 100,50 is clicked at 100,85.
  const Case cases[] = {
      {"found as a string", R"({"found":"true","x":5,"y":5})", "100,50", fail("未找到联系人: 张三"), none, 0},
      {"not found", R"({"found":false,"x":5,"y":5})", "100,50", fail("未找到联系人: 张三"), none, 0},
      {"zero position", R"({"found":true,"x":0,"y":0})", "100,50", fail("无法获取联系人位置"), none, 0},
      {"unreadable position", R"({"found":true,"x":1.5,"y":"2"})", "100,50", fail("无法获取联系人位置"), none, 0},
      {"x 0, y 35 plus the origin", R"({"found":true,"x":0,"y":35})", "100,50", "✅ 已选择联系人: 张三",
       Events{"wait 300", "move 100,85", "click", "wait 500"}, 1},
      {"fenced", "```json\n{\"found\": true, \"x\": 40, \"y\": 120}\n```", "0,0", "✅ 已选择联系人: 张三",
       Events{"wait 300", "move 40,120", "click", "wait 500"}, 1},
      {"no origin", R"({"found":true,"x":0,"y":35})", "-1,-1", fail("无法获取微信窗口位置"), none, 1},
      {"a negative origin", R"({"found":true,"x":0,"y":35})", "-5,10", fail("无法获取微信窗口位置"), none, 1},
      {"a sentence before the JSON", "位置是 {\"found\":true,\"x\":1,\"y\":1}", "100,50",
       fail("解析失败: " + w::read_answer("位置是 {\"found\":true,\"x\":1,\"y\":1}").error()), none, 0},
  };
  for (const auto& c : cases) {
    Wechat t(c.origin);
    t.answer(c.answer);
    EXPECT_EQ(t.text("wechat_native_select_contact", R"({"contactName":"张三"})"), c.want) << c.what;
    EXPECT_EQ(t.input(), c.input) << c.what;
    EXPECT_EQ(t.python_runs(), c.python_runs) << c.what;
    // The prompt is checked in the failing cases as well, since all of them get as far as the
    // model.
    EXPECT_EQ(t.last_prompt(), w::contact_position_prompt("张三")) << c.what;
  }
}

TEST(WechatSelectContact, FailedClick) {
  Wechat t;
  // The click fails but the move before it works, so the pointer has already gone to 10 + 100, 10
  // + 50 by then.
  t.desk->failures[FakeDesktop::Step::click] = "按键卡住";
  t.answer(R"({"found":true,"x":10,"y":10})");
  auto got = t.f.call("wechat_native_select_contact", R"({"contactName":"张三"})");
  ASSERT_FALSE(got);
  // The command's own prefix comes first, and the desktop's reason must survive somewhere after
  // it.
  EXPECT_EQ(got.error().rfind("点击失败: ", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("按键卡住"), std::string::npos) << got.error();
  EXPECT_EQ(t.input(), (Events{"wait 300", "move 110,60"})) << "no wait after a failed click";
}

TEST(WechatSelectContact, QuotesInTheNameGoIntoThePrompt) {
  Wechat t;
  t.answer(R"({"found":false})");
  // The quote in the name stays as it is in the error text too.
  EXPECT_EQ(t.f.error("wechat_native_select_contact", R"({"contactName":"A\"B"})"), "未找到联系人: A\"B");
  EXPECT_NE(t.last_prompt().find("找到联系人 \"A\"B\" 在左侧"), std::string::npos);
  // Without contactName the call is refused; no model answer is queued for it.
  EXPECT_FALSE(t.f.call("wechat_native_select_contact", "{}")) << "the name is required";
}

// ---- Sending a message -------------------------------------------------------

TEST(WechatSendMessage, Table) {
  struct Case {
    const char* what;
    std::string answer;
    std::string origin;
    Result<std::string> want;
    Events input;
  };
  const Events none{"wait 300"};
  // The valid input box that several cases share, so what differs between them is the send button.
  const std::string found_box = R"("input_box":{"x":300,"y":600,"found":true})";
  // A missing key and an element that was not found have different texts, and found must be the
  // boolean true, not "true" or 1. Both elements are checked before the origin and the first
  // click, so a missing send button leaves nothing half typed. The origin is added to each point:
  // 300,600 with 10,20 gives 310,620. Unlike selecting a contact, a position of 0,0 is accepted
  // and clicks the origin itself.
  const Case cases[] = {
      {"unreadable", "```json\n{\"input_box\": \n```", "10,20",
       fail("解析失败: " + w::read_answer("```json\n{\"input_box\": \n```").error()), none},
      {"no input box", R"({"send_button":{"x":1,"y":1,"found":true}})", "10,20", fail("未找到输入框信息"), none},
      {"input box null", R"({"input_box":null})", "10,20", fail("AI 未能识别到输入框"), none},
      {"input box not found", R"({"input_box":{"x":1,"y":1,"found":false}})", "10,20", fail("AI 未能识别到输入框"),
       none},
      {"input box found as text", R"({"input_box":{"x":1,"y":1,"found":"true"}})", "10,20",
       fail("AI 未能识别到输入框"), none},
      {"no send button", "{" + found_box + "}", "10,20", fail("未找到发送按钮信息"), none},
      {"send button not found", "{" + found_box + R"(,"send_button":{"x":1,"y":1}})", "10,20",
       fail("AI 未能识别到发送按钮"), none},
      {"send button found as 1", "{" + found_box + R"(,"send_button":{"x":1,"y":1,"found":1}})", "10,20",
       fail("AI 未能识别到发送按钮"), none},
      {"no origin", "{" + found_box + R"(,"send_button":{"x":500,"y":600,"found":true}})", "-1,-1",
       fail("无法获取微信窗口位置"), none},
      {"click, type and click with their waits", "{" + found_box + R"(,"send_button":{"x":500,"y":600,"found":true}})",
       "10,20", "✅ 消息已发送: 你好 WeChat ✓",
       Events{"wait 300", "move 310,620", "click", "wait 200", "type 你好 WeChat ✓", "wait 200", "move 510,620",
              "click"}},
      {"zero positions are clicked", R"({"input_box":{"found":true},"send_button":{"x":0,"y":0,"found":true}})",
       "100,50", "✅ 消息已发送: 你好 WeChat ✓",
       Events{"wait 300", "move 100,50", "click", "wait 200", "type 你好 WeChat ✓", "wait 200", "move 100,50",
              "click"}},
  };
  for (const auto& c : cases) {
    Wechat t(c.origin);
    t.answer(c.answer);
    EXPECT_EQ(t.text("wechat_native_send_message", R"({"message":"你好 WeChat ✓"})"), c.want) << c.what;
    // The record holds waits, moves, clicks and typing in one order, so a wait at the wrong place
    // fails as well. No wait follows the click on the send button.
    EXPECT_EQ(t.input(), c.input) << c.what;
    EXPECT_EQ(t.last_prompt(), w::send_targets_prompt()) << c.what;
  }
}

TEST(WechatSendMessage, FailuresStopInOrder) {
  const std::string answer =
      R"({"input_box":{"x":300,"y":600,"found":true},"send_button":{"x":500,"y":600,"found":true}})";
  {
    Wechat t("10,20");
    // The input box has been clicked and its wait is over when the typing fails; the command must
    // then stop, so that a message that was not entered is not sent.
    t.desk->failures[FakeDesktop::Step::type] = "键盘不可用";
    t.answer(answer);
    auto got = t.f.call("wechat_native_send_message", R"({"message":"你好"})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("输入文本失败: ", 0), 0u) << got.error();
    EXPECT_EQ(t.input(), (Events{"wait 300", "move 310,620", "click", "wait 200"})) << "no send click";
  }
  {
    Wechat t("10,20");
    // The first move fails, so nothing after the capture's wait is recorded. The error names both
    // the step of the command and the part of the click that failed.
    t.desk->failures[FakeDesktop::Step::move] = "指针不动";
    t.answer(answer);
    auto got = t.f.call("wechat_native_send_message", R"({"message":"你好"})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("点击输入框失败: 移动鼠标失败: ", 0), 0u) << got.error();
    EXPECT_EQ(t.input(), (Events{"wait 300"}));
  }
}

// ---- Launching -----------------------------------------------------------------

TEST(WechatLaunch, LaunchWaitsThenActivates) {
  {
    Wechat t;
    // One failing answer: the launch uses it up, and the activation's own call to open then
    // succeeds.
    t.tools.once("open", "", 1, "", "找不到应用");
    // Wechat leaves stderr alone, so the test can capture it here to see the launch failure, which
    // is logged and not returned.
    testing::internal::CaptureStderr();
    auto got = t.text("wechat_native_launch");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, Result<std::string>("✅ 微信已启动并激活"));
    EXPECT_NE(err.find("启动微信: 启动应用失败: 找不到应用"), std::string::npos) << err;
    // The wait of one second lies between the launch and the activation and takes place even
    // though the launch failed.
    EXPECT_EQ(t.input(), Events{"wait 1000"});
    auto calls = t.tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"open", "-a", "WeChat"}));
    // The second, identical call is the activation and not a repeated launch.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"open", "-a", "WeChat"}));
  }
  {
    Wechat t;
    // These answers stay in force, so launch and activation both fail. The launch error is passed
    // over once more, and it is the activation that decides the command's outcome.
    t.tools.rule("open", "", 1);
    t.tools.rule("osascript", "", 1);
    EXPECT_EQ(t.f.error("wechat_native_launch"), "三种方式均无法激活应用: WeChat");
    EXPECT_EQ(t.input(), Events{"wait 1000"});
  }
}

}  // namespace
