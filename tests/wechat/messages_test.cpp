// Reading the page's messages and typing into it, against Debian's chromium
// and the fixture WeChat page: the list position across first polls and
// reloads, the program's own texts, images of every kind, the debug lines,
// sends with their key events and errors, polls over several accounts and
// the two dumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "media/media.h"
#include "support/file_text.h"
#include "support/browser_processes.h"
#include "support/endpoint_env.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"
#include "support/wechat_page.h"
#include "wechat/wechat.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WebFixture;
using testing_support::WechatPage;
using wechat::WechatManager;
using wechat::WechatMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using testing_support::read_file;

Json item(const std::string& text, bool mine = false) { return {{"text", text}, {"mine", mine}}; }

// The number in each text is the item's place in the list: items(3, "s") gives s0, s1 and s2. A
// test can therefore tell from a content which index was accepted, and from the prefix which page
// state it came from.
Json items(int n, const std::string& prefix = "m") {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(item(prefix + std::to_string(i)));
  return list;
}

// A state with `messages` sets the whole list; the tests use `append` instead when the items
// already shown must keep their indexes.
Json chat(Json messages) { return {{"view", "chat"}, {"nickname", "小明"}, {"messages", std::move(messages)}}; }

std::vector<std::string> contents(const std::vector<WechatMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

// Fixture for the browser tests. Each test gets its own folders, page and manual clock, and a
// manager that is built when first asked for. The helpers go through the manager's public
// functions, apart from with_session, which reaches into the default session under the registry's
// lock.
class WechatMessages : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::make_temp_dir("wechat-messages");
    profiles_ = root_ / "tmp";
    fs::create_directories(profiles_);
    fs::create_directories(root_ / "app" / "bin");
    fs::create_directories(root_ / "logs");
    core::set_debug_log_dir(root_ / "logs");
    // TMPDIR puts the browser profiles under this test's folder, which is how TearDown can pick
    // out this test's processes. It has to be set before a browser starts.
    env_.set("TMPDIR", profiles_.string()).endpoint(core::kWechatWeb, page_.origin()).no_proxy();
  }
  void TearDown() override {
    // The manager goes first because destroying it closes the browsers; the process check below
    // would otherwise find them still running. The log folder is unset before the tree that holds
    // it is removed.
    manager_.reset();
    core::set_debug_log_dir({});
    // An EXPECT, not an ASSERT, so the folder is still removed when a process is left over.
    EXPECT_THAT(testing_support::wait_for_no_browser_processes(profiles_.string(), 5s), IsEmpty())
        << "a chromium outlived its session";
    // With an error code a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  WechatManager& manager() {
    if (!manager_) {
      wechat::WechatOptions o;
      // The session's waits go to the manual clock, which lets them pass and keeps a list of them.
      // The options hold a plain pointer, so the clock must outlive the manager.
      o.sleeper = &clock_;
      o.executable = root_ / "app" / "bin" / "sorvanebot";
      o.request_timeout = 20s;
      o.close_wait = 2s;
      manager_ = std::make_unique<WechatManager>(o);
    }
    return *manager_;
  }
  void show(WechatPage& page, const Json& state) {
    page.show(state);
    // Waiting until the page has taken the state keeps the next poll from reading the old one. It
    // needs a browser with the page open; before a start, page_.show is called directly.
    ASSERT_TRUE(page.wait_shown()) << "the page never polled for " << state.dump();
  }
  void show(const Json& state) { show(page_, state); }
  // A session of `id` logged in on `state`.
  void logged_in(const std::string& id = wechat::kDefaultAccount, const Json& state = chat(Json::array())) {
    // A browser may not be polling yet; the page reads its first state
    // before it loads.
    page_.show(state);
    // A start opens the page but does not decide whether the user is logged in; the check after it
    // does. Called for an account that already runs, this restarts its browser.
    auto s = manager().start_wechat_login_for_account(id);
    ASSERT_TRUE(s) << s.error();
    auto c = manager().check_wechat_login_for_account(id);
    ASSERT_TRUE(c && c->logged_in) << (c ? "not logged in" : c.error());
  }
  std::vector<WechatMessage> poll() {
    auto got = manager().poll_wechat_messages();
    // A failed poll is recorded here and read as an empty list, so a test that expects no messages
    // still fails when the poll itself did.
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<WechatMessage>{});
  }
  // Runs fn on the default session under the lock.
  template <class F>
  auto with_session(F fn) {
    // The begin() in the return type is never evaluated; it only names the type fn returns. At run
    // time at() throws if the default account has no entry, and an exception inside locked poisons
    // the registry, so log in first. When fn returns a Result of its own, value() takes off the
    // outer one and the test gets the inner one.
    return manager()
        .locked([&](WechatManager::Registry& r, core::Sleeper&) -> Result<decltype(fn(r.sessions.begin()->second))> {
          return fn(r.sessions.at(wechat::kDefaultAccount));
        })
        .value();
  }
  uint64_t position() {
    // The index the next new item will have: 5 once items 0 to 4 were read. Zero means that no
    // item has been read yet.
    return with_session([](wechat::WechatBrowser& s) { return s.last_msg_count; });
  }
  std::string debug_log() {
    // Without the flush the file could still lack the newest lines.
    core::flush_debug_logs();  // written behind
    return read_file(root_ / "logs" / "wechat_debug.log");
  }

  testing_support::TempHome home_;
  fs::path root_, profiles_;
  testing_support::ScopedEnv env_;
  WebFixture site_;
  // Built on site_, so site_ must stay declared before it.
  WechatPage page_{site_};
  core::ManualClock clock_{core::ManualClock::Sleeps::pass};
  // Declared last, so it would be destroyed before the clock and the page it uses even if TearDown
  // did not reset it.
  std::unique_ptr<WechatManager> manager_;
};

TEST_F(WechatMessages, TheListPositionAcrossFirstPollsAndReloads) {
  logged_in(wechat::kDefaultAccount, chat(items(5)));

  // First poll on five items: only the newest is new.
  testing::internal::CaptureStderr();
  // The newest index is 4 and the position 0, so the position is first set to 4: items 0 to 3 fall
  // below it, item 4 is accepted, and the position ends at 5. The log lines below follow the same
  // steps.
  auto first = poll();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.size(), 1u);
  // The identifier is made of the account and the item's index in the page's list, so it depends
  // on the position being right.
  EXPECT_EQ(first[0].id, "msg_wechat_default_4");
  EXPECT_EQ(first[0].account_id, "wechat_default");
  EXPECT_EQ(first[0].content, "m4");
  EXPECT_FALSE(first[0].is_self);
  EXPECT_FALSE(first[0].images);
  EXPECT_GT(first[0].timestamp, 1700000000000);
  EXPECT_EQ(position(), 5u);
  const std::string log = debug_log();
  for (const std::string line : {
           "[WeChat] max_idx=4, last_msg_count=0, user_msgs=5, selector=.msg-list__item, all_texts=5",
           "[WeChat] [WeChat INIT] Setting last_msg_count=4 (max_idx=4), will process last msg",
           "[WeChat] SKIP 4 items with idx < last_msg_count=4",
           "[WeChat] ACCEPT idx=4: 'm4' is_self=false",
           "[WeChat] Account wechat_default polled 1 messages",
       }) {
    EXPECT_THAT(said, HasSubstr(line + "\n")) << "standard error";
    // The line that counts the polled messages is looked for on standard error alone. In the file
    // each line follows a prefix ending in "] ".
    if (line.find("polled") == std::string::npos) {
      EXPECT_THAT(log, HasSubstr("] " + line + "\n")) << "the debug log";
    }
  }
  EXPECT_THAT(said + log, Not(HasSubstr("SKIP idx="))) << "one summary, not a line per item seen";
  // The log quotes message texts, and its mode must be exactly read and write for the owner: a
  // single group or other bit fails the comparison.
  EXPECT_EQ(fs::status(root_ / "logs" / "wechat_debug.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Nothing new: every item is skipped.
  testing::internal::CaptureStderr();
  EXPECT_THAT(poll(), IsEmpty());
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_THAT(again, HasSubstr("[WeChat] SKIP 5 items with idx < last_msg_count=5\n"));
  EXPECT_THAT(again, Not(HasSubstr("SKIP idx=")));
  EXPECT_THAT(again, Not(HasSubstr("INIT")));

  // An item the user adds is answered once, in page order with a second.
  show({{"view", "chat"}, {"append", {item("new one", true), item("  new two　")}}});
  // The two items get indexes 5 and 6, both at or above the position 5, which then moves to 7.
  auto added = poll();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].id, "msg_wechat_default_5");
  EXPECT_TRUE(added[0].is_self) << "reported, not filtered";
  EXPECT_EQ(added[1].content, "new two") << "trimmed of every white space, U+3000 too";
  EXPECT_EQ(position(), 7u);

  // A reload to eight items while the position is 7 is not a reload; to
  // three it is: nothing is answered and the position follows the page.
  show(chat(items(8, "r")));
  // Position 7 lets only index 7 of r0 to r7 through. The seven in front count as seen although
  // their texts are new, since the index decides and not the text.
  EXPECT_EQ(contents(poll()), std::vector<std::string>{"r7"});
  EXPECT_EQ(position(), 8u);
  show(chat(items(3, "s")));
  testing::internal::CaptureStderr();
  // The newest index is now 2, far below the position 8. The position drops to 3, the number of
  // items shown, so s0 to s2 count as seen and the next item gets index 3.
  EXPECT_THAT(poll(), IsEmpty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[WeChat] Page refreshed detected, resetting last_msg_count from 8 to 3\n"));
  EXPECT_EQ(position(), 3u);
  show({{"view", "chat"}, {"append", {item("after the reload")}}});
  auto after = poll();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, "msg_wechat_default_3");

  // An empty page after a reset answers nothing and keeps the position
  // unset; the next page with items answers only its newest.
  ASSERT_TRUE(manager().reset_message_cache());
  show(chat(Json::array()));
  EXPECT_THAT(poll(), IsEmpty());
  EXPECT_EQ(position(), 0u);
  show(chat(items(3, "t")));
  // After the reset this is a first poll again: the newest index 2 becomes the starting position
  // and t0 and t1 are skipped.
  EXPECT_EQ(contents(poll()), std::vector<std::string>{"t2"});
}

TEST_F(WechatMessages, TheProgramsOwnTextsAreNotAnsweredAgain) {
  logged_in(wechat::kDefaultAccount, chat(Json::array({item("start")})));
  // Reads item 0 and moves the position to 1, so everything from the first send onwards is new to
  // the next poll.
  ASSERT_EQ(poll().size(), 1u);
  ASSERT_TRUE(manager().send_wechat_message_to_account(wechat::kDefaultAccount, "hello"));
  ASSERT_TRUE(manager().send_wechat_message_to_account(wechat::kDefaultAccount, "  spaced  "));
  // Both sends must be in the page's list, at indexes 1 and 2, before more items are appended; the
  // indexes in the expected lines depend on it.
  ASSERT_TRUE(page_.wait_sent(2));
  // The page shows both as the user's own; the replies with the program's
  // marks never leave the page's script.
  show({{"view", "chat"},
        {"append", {item("【Bot】回复「hello」：hi"), item("【续2】more"), item("hello"), item("   ")}}});
  testing::internal::CaptureStderr();
  auto got = poll();
  // Seven items stand on the page. Without the two marked replies and the blank one, four are
  // reported: "start", "hello", "spaced" and the later "hello". The first is below the position
  // and both copies of "hello" match a sent text, which leaves "spaced".
  const std::string said = testing::internal::GetCapturedStderr();
  // "  spaced  " shows up trimmed, which is not the text sent.
  EXPECT_EQ(contents(got), std::vector<std::string>{"spaced"});
  EXPECT_THAT(said, HasSubstr("[WeChat] SKIP sent_by_app idx=1: 'hello'\n"));
  EXPECT_THAT(said, HasSubstr("[WeChat] SKIP sent_by_app idx=5: 'hello'\n")) << "the user's own later copy too";
  EXPECT_THAT(said, HasSubstr("user_msgs=4,")) << "marked replies and blank items are not reported";
  EXPECT_THAT(said, HasSubstr("all_texts=7\n"));
  // A match does not use up the entry, which is why the second copy was skipped as well.
  EXPECT_TRUE(with_session([](wechat::WechatBrowser& s) { return s.sent_texts.contains("hello"); }));

  // A reset forgets the sent texts.
  ASSERT_TRUE(manager().reset_message_cache());
  EXPECT_TRUE(with_session([](wechat::WechatBrowser& s) { return s.sent_texts.empty(); }));
  show({{"view", "chat"}, {"append", {item("hello")}}});
  // With the sent texts gone, the same word that was skipped above is now taken as a new message.
  EXPECT_EQ(contents(poll()), std::vector<std::string>{"hello"}) << "the newest item after the reset";
}

TEST_F(WechatMessages, ImagesOfEveryKindAndTheInjectionAddress) {
  logged_in(wechat::kDefaultAccount, chat(Json::array({item("start")})));
  ASSERT_EQ(poll().size(), 1u);
  std::string missing_host;
  {
    // The port is noted while the server lives and is closed at the end of the block, so a fetch
    // from this address is refused.
    WebFixture gone;
    missing_host = "http://127.0.0.1:" + std::to_string(gone.port()) + "/img/photo.svg";
  }
  // Closes the fetch's string under naive quoting, then sets a flag.
  const std::string injection = "/img/photo.svg#a\\b');window.__injected=1;//";
  // Six pictures, of which the page's script should report four: it drops the emoji and the small
  // one.
  Json images = Json::array({
      {{"kind", "data"}},
      {{"kind", "blob"}},
      {{"kind", "url"}, {"src", "/img/photo.svg"}},
      {{"kind", "url"}, {"src", "/img/emoji_smile.svg"}},
      {{"kind", "small"}},
      {{"kind", "url"}, {"src", injection}},
  });
  Json failing = Json::array({
      {{"kind", "url"}, {"src", "/img/photo.svg"}},
      {{"kind", "url"}, {"src", missing_host}},
  });
  show({{"view", "chat"},
        {"append",
         {{{"text", "look"}, {"images", images}}, {{"images", images}}, {{"text", "cut"}, {"images", failing}},
          {{"images", {{{"kind", "small"}}}}}}}});
  // The last item, of only a small image, has no text and no image.
  testing::internal::CaptureStderr();
  auto got = poll();
  const std::string stored = testing::internal::GetCapturedStderr();
  // A message of pictures without text gets "[图片]" as its content. The fourth item has neither
  // text nor a picture that counts, so it gives no message.
  ASSERT_EQ(contents(got), (std::vector<std::string>{"look", "[图片]", "cut"}));

  // Saved paths are relative to this folder in the temporary home, so the real home stays
  // untouched.
  const fs::path media_home = home_.home() / ".sorvanebot";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Checked before the dereference below, since a message without pictures has no list at all.
    ASSERT_TRUE(got[i].images);
    const auto& paths = *got[i].images;
    // data, blob, the address and the injection address; the emoji and
    // the small image are left out in the page.
    ASSERT_EQ(paths.size(), 4u);
    for (const auto& p : paths) EXPECT_TRUE(p.starts_with("media/wechat/")) << p;
    EXPECT_TRUE(read_file(media_home / paths[0]).starts_with("\x89PNG")) << "the data URL as it was";
    EXPECT_TRUE(read_file(media_home / paths[1]).starts_with("\x89PNG")) << "the blob, fetched in the page";
    EXPECT_EQ(read_file(media_home / paths[2]), WechatPage::picture());
    // What follows the # is a fragment and is not sent to the server, so this address fetches the
    // same picture as the plain one.
    EXPECT_EQ(read_file(media_home / paths[3]), WechatPage::picture());
  }
  // A fetch that fails loses the image, not the message.
  ASSERT_TRUE(got[2].images);
  // The picture that could be fetched is kept and the one on the closed port is dropped.
  EXPECT_EQ(got[2].images->size(), 1u);
  EXPECT_THAT(stored, HasSubstr("    -> Saved image: media/wechat/"));

  // Evaluated in the page itself: had the address ended the string it was put into, the flag would
  // be set there and the answer would be false.
  auto flag = with_session([](wechat::WechatBrowser& s) { return s.tab->evaluate("window.__injected === undefined"); });
  ASSERT_TRUE(flag) << flag.error();
  EXPECT_EQ(*flag, Json(true)) << "the address ran as script";
}

TEST_F(WechatMessages, PreviewsCutOnWholeCharacters) {
  logged_in();
  std::string forty;
  // Each of these characters takes three bytes in UTF-8, so a cut at a byte count that is no
  // multiple of three would leave a broken character in the log.
  for (int i = 0; i < 40; ++i) forty += "测";
  show(chat(Json::array({item(forty), item(forty + "尾")})));
  testing::internal::CaptureStderr();
  ASSERT_EQ(poll().size(), 1u);
  const std::string said = testing::internal::GetCapturedStderr();
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "测";
  EXPECT_THAT(said, HasSubstr("SKIP 1 items with idx < last_msg_count=1\n")) << "the seen item only counted";
  // The closing quote straight after the tenth character shows that the preview ends there, at 30
  // bytes, although the message has 41 characters.
  EXPECT_THAT(said, HasSubstr("ACCEPT idx=1: '" + ten + "' is_self=false\n"));
}

TEST_F(WechatMessages, OddAnswersAndADeadBrowserCostOnlyThatPoll) {
  logged_in(wechat::kDefaultAccount, chat(items(2)));
  ASSERT_EQ(poll().size(), 1u);
  // The page's JSON.stringify answers something else for a while.
  for (const Json& odd : {Json("not json"), Json(R"({"messages":5})"), Json(5), Json(nullptr), Json("[]")}) {
    Json state = chat(items(4));
    state["stringify"] = odd;
    show(state);
    EXPECT_THAT(poll(), IsEmpty()) << odd.dump();
    // The position must not move on an answer that could not be read; otherwise m2 and m3 would be
    // lost to the poll after the loop.
    EXPECT_EQ(position(), 2u) << odd.dump();
  }
  show(chat(items(4)));
  EXPECT_EQ(contents(poll()), (std::vector<std::string>{"m2", "m3"}));

  // Items of other shapes: found by the later selectors, content from any
  // element whose class names content, or the item itself.
  Json shapes = Json::array({
      {{"item_class", "message-item"}, {"html", "<span class=\"bubble-content\">甲</span>"}},
      {{"item_class", "message-item"}, {"html", "<b>乙</b>"}},
  });
  show(chat(shapes));
  // Makes the next poll a first one, so of the two items only the newest, index 1, is answered.
  // That one has no element with a content class and is read from the item itself.
  ASSERT_TRUE(manager().reset_message_cache());
  testing::internal::CaptureStderr();
  EXPECT_EQ(contents(poll()), std::vector<std::string>{"乙"});
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("selector=.message-item,"));

  const int pid = with_session([](wechat::WechatBrowser& s) { return s.browser->pid(); });
  // A negative number signals the whole process group, so chromium's child processes die with it.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // Asked directly, the session reports the failure; the poll over the accounts further down
  // leaves the failing one out and still succeeds.
  auto direct = with_session([](wechat::WechatBrowser& s) { return s.get_new_messages(); });
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error(), testing::StartsWith("Failed to get messages: "));
  EXPECT_THAT(poll(), IsEmpty()) << "the poll itself still answers";
}

TEST_F(WechatMessages, ASendTypesTheTextExactlyAndPressesEnter) {
  EXPECT_EQ(manager().send_wechat_message_to_account("nobody", "x").error(),
            "账号 nobody 未启动，请先启动浏览器并登录");
  // Shown without waiting, because no browser is open yet to poll the page.
  page_.show({{"view", "login"}, {"qr", "canvas"}});
  ASSERT_TRUE(manager().start_wechat_login_for_account(std::string(wechat::kDefaultAccount)));
  EXPECT_EQ(manager().send_wechat_message_to_account(wechat::kDefaultAccount, "x").error(), "微信未登录，请先扫码登录");
  // An account at the log-in code is no error for a poll; it just adds no messages.
  EXPECT_EQ(manager().poll_wechat_messages().value().size(), 0u);

  logged_in();
  // Text that would change if it were pasted into a script unescaped: quotes, backticks, a
  // template placeholder, a closing script tag, and backslash sequences that must stay as typed.
  // The second entry adds line breaks, among them U+2028 and U+2029.
  const std::vector<std::string> texts = {
      "back\\slash \\n \\u0041 \"double\" 'single' `back` ${x} </script>",
      "line one\nline two\r\nthree\u2028four\u2029five\ttab",
      "emoji 😀 and 中文",
  };
  // The log-in has already put waits on the clock; counting from here leaves them out of the
  // comparison below.
  const std::size_t sleeps_before = clock_.sleeps().size();
  for (const auto& t : texts) {
    testing::internal::CaptureStderr();
    auto ok = manager().send_wechat_message_to_account(wechat::kDefaultAccount, t);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_THAT(said, HasSubstr("Sending Enter key to submit message\n"));
    EXPECT_THAT(said, HasSubstr("Enter key sent successfully\n"));
  }
  ASSERT_TRUE(page_.wait_sent(texts.size()));
  const auto sent = page_.sent();
  // The loop below indexes both lists together, so their sizes have to agree first.
  ASSERT_EQ(sent.size(), texts.size());
  // One press of Enter as the page sees it. The keypress in the middle carries charCode 13, which
  // the other two events leave at 0.
  const Json keys = Json::parse(R"([
    {"type":"keydown","key":"Enter","code":"Enter","keyCode":13,"charCode":0},
    {"type":"keypress","key":"Enter","code":"Enter","keyCode":13,"charCode":13},
    {"type":"keyup","key":"Enter","code":"Enter","keyCode":13,"charCode":0}])");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(sent[i]["assigned"], texts[i]) << "what the script put into the box";
    // Compared with what the box holds and not with the original text, because a box may store
    // line breaks in another form.
    EXPECT_EQ(sent[i]["text"], sent[i]["box"]) << "the page's own model, fed by the input event";
    EXPECT_EQ(sent[i]["events"], keys);
  }
  const auto sleeps = clock_.sleeps();
  std::vector<std::chrono::milliseconds> waits(sleeps.begin() + sleeps_before, sleeps.end());
  // Three waits for each of the three texts, so a step added to or dropped from a send shows up
  // here.
  EXPECT_THAT(waits, ElementsAre(200ms, 50ms, 500ms, 200ms, 50ms, 500ms, 200ms, 50ms, 500ms));

  // Without an input box the text is still held as the program's own.
  show({{"view", "chat"}, {"nickname", "小明"}, {"input", false}, {"texts", {"小明的文件传输助手", "发送"}}});
  EXPECT_EQ(manager().send_wechat_message_to_account(wechat::kDefaultAccount, "lost").error(),
            "Input element not found");
  // The text is noted before the box is looked for, so a failed send leaves it among the program's
  // own as well.
  EXPECT_TRUE(with_session([](wechat::WechatBrowser& s) { return s.sent_texts.contains("lost"); }));
}

TEST_F(WechatMessages, APollReadsEveryLoggedInAccount) {
  // Each account on a page of its own.
  WebFixture other_site;
  WechatPage other(other_site);
  logged_in("a", chat(items(3, "a")));
  other.show({{"view", "login"}, {"qr", "canvas"}});
  {
    // The address is taken from the environment when a browser starts. Accounts b and c therefore
    // open the other page, and the end of the block restores the first address.
    testing_support::ScopedEnv env;
    env.endpoint(core::kWechatWeb, other.origin());
    ASSERT_TRUE(manager().start_wechat_login_for_account(std::string("b")));
    ASSERT_TRUE(manager().start_wechat_login_for_account(std::string("c")));
  }
  // Leaves b as the one browser on the other page, so waiting for that page to take a state means
  // waiting for b.
  ASSERT_TRUE(manager().stop_wechat_for_account("c"));

  auto got = poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "msg_a_2");
  EXPECT_FALSE(manager().get_wechat_status_for_account("b")->logged_in) << "checked, still at the code";

  // The logged-out account's page logs in: the poll's check finds it and
  // reads it at once.
  show(other, chat(items(2, "b")));
  show({{"view", "chat"}, {"append", {item("a3"), item("a4")}}});
  got = poll();
  std::vector<std::string> ids;
  for (const auto& m : got) ids.push_back(m.id);
  // For b this is the first read, so of its two items only index 1 is answered, while a continues
  // from position 3. The order between accounts is left open.
  EXPECT_THAT(ids, testing::UnorderedElementsAre("msg_a_3", "msg_a_4", "msg_b_1"));
  EXPECT_LT(std::find(ids.begin(), ids.end(), "msg_a_3"), std::find(ids.begin(), ids.end(), "msg_a_4"))
      << "page order within an account";
  EXPECT_TRUE(manager().get_wechat_status_for_account("b")->logged_in);
  // A poll does not start a stopped account.
  EXPECT_FALSE(manager().get_wechat_status_for_account("c")->running);
}

TEST_F(WechatMessages, TheTwoDumps) {
  // Before any start there is no default entry. After a stop the entry remains, and the end of
  // this test expects other errors for that.
  EXPECT_EQ(manager().get_raw_messages().error(), "默认账号未创建");
  EXPECT_EQ(manager().get_page_debug_info().error(), "默认账号未创建");
  logged_in(wechat::kDefaultAccount, chat(Json::array({item("one"), item("two", true)})));

  auto raw = manager().get_raw_messages();
  ASSERT_TRUE(raw) << raw.error();
  // The two-space indent is part of the expected text, so this is checked on the raw string before
  // it is parsed.
  EXPECT_THAT(*raw, HasSubstr("\n  \"count\": 2")) << "indented, keys in the page's order: " << *raw;
  const Json r = Json::parse(*raw);
  EXPECT_EQ(r["messages"][1]["content"], "two");
  EXPECT_EQ(r["messages"][1]["isMine"], true);
  EXPECT_EQ(r["messages"][0]["itemClasses"], "msg-list__item");
  EXPECT_EQ(r["messages"][0]["hasContentEl"], true);

  auto info = manager().get_page_debug_info();
  ASSERT_TRUE(info) << info.error();
  const Json d = Json::parse(*info);
  EXPECT_EQ(d["title"], "文件传输助手");
  EXPECT_EQ(d["url"], page_.url("/"));
  EXPECT_FALSE(d["containers"].empty());
  EXPECT_THAT(*info, HasSubstr("\n  \"url\": "));

  // The page's stringify answers other things.
  struct Case {
    Json odd;
    std::string raw, info;
  } cases[] = {
      {"not json", "not json", "not json"},
      {5, "无返回值", "5"},
      {nullptr, "无返回值", "脚本执行成功但无返回值"},
  };
  for (const auto& c : cases) {
    Json state = chat(Json::array());
    state["stringify"] = c.odd;
    show(state);
    EXPECT_EQ(manager().get_raw_messages().value(), c.raw) << c.odd.dump();
    EXPECT_EQ(manager().get_page_debug_info().value(), c.info) << c.odd.dump();
  }

  ASSERT_TRUE(manager().stop_wechat_for_account(wechat::kDefaultAccount));
  EXPECT_EQ(manager().get_raw_messages().error(), "浏览器未启动");
  EXPECT_EQ(manager().get_page_debug_info().error(), "浏览器未启动，请先点击「启动浏览器」");
}

// No browser needed from here on.

TEST(WechatMessageRecords, TheScriptsAnswerIsReadAsItMayCome) {
  // `reads` says whether the answer is usable: it must be a string of JSON text holding an object
  // with a `messages` list. An object passed directly is refused. A max_idx that is missing, a
  // fraction, a string or too large for a signed 64-bit number becomes -1. Entries that are no
  // objects still count as items.
  struct Case {
    Json value;
    bool reads;
    int64_t max_idx;
    std::size_t items;
  } cases[] = {
      {R"({"messages":[],"max_idx":-1,"selector":".x","all_texts":[]})", true, -1, 0},
      {R"({"messages":[{"idx":2,"content":"a","is_self":true,"img_srcs":["s",1,null]}],"max_idx":2})", true, 2, 1},
      {R"({"messages":[{"idx":-3,"content":5,"is_self":"yes"},7,null],"max_idx":"9"})", true, -1, 3},
      {R"({"messages":[],"max_idx":1.5})", true, -1, 0},
      {R"({"messages":[],"max_idx":18446744073709551615})", true, -1, 0},
      {R"({"messages":{}})", false, -1, 0},
      {R"({"max_idx":3})", false, -1, 0},
      {"[]", false, -1, 0},
      {"not json", false, -1, 0},
      {Json::object({{"messages", Json::array()}}), false, -1, 0},
      {nullptr, false, -1, 0},
  };
  for (const auto& c : cases) {
    auto page = wechat::read_message_answer(c.value);
    ASSERT_EQ(page.has_value(), c.reads) << c.value.dump();
    // In a refused row the last two columns are fillers and are not compared.
    if (!page) continue;
    EXPECT_EQ(page->max_idx, c.max_idx) << c.value.dump();
    EXPECT_EQ(page->items.size(), c.items) << c.value.dump();
  }
  // The third row: a negative idx becomes 0, a content that is a number becomes empty, an is_self
  // that is no boolean becomes false, and a missing selector reads "unknown".
  auto odd = wechat::read_message_answer(Json(cases[2].value)).value();
  EXPECT_EQ(odd.items[0].idx, 0u);
  EXPECT_EQ(odd.items[0].content, "");
  EXPECT_FALSE(odd.items[0].is_self);
  EXPECT_EQ(odd.selector, "unknown");
  auto one = wechat::read_message_answer(cases[1].value).value();
  // Of "s", 1 and null only the string is kept.
  EXPECT_EQ(one.items[0].img_srcs, std::vector<std::string>{"s"});
  EXPECT_TRUE(one.items[0].is_self);

  WechatMessage m{"msg_a_1", "a", "hi", true, 5, std::nullopt};
  core::OrderedJson j = m;
  // Compared as text because the order of the fields counts, and because unset images must appear
  // as null and not be left out.
  EXPECT_EQ(core::dump_compact(j),
            R"({"id":"msg_a_1","account_id":"a","content":"hi","is_self":true,"timestamp":5,"images":null})");
  m.images = std::vector<std::string>{"media/wechat/1.png"};
  j = m;
  EXPECT_EQ(j["images"], core::OrderedJson::array({"media/wechat/1.png"}));

  // The key events, field by field.
  const auto down = wechat::enter_key_down(), up = wechat::enter_key_up();
  // The "\r" on the way down is what makes chromium add a keypress between keydown and keyup. The
  // key's release carries no text.
  EXPECT_EQ(std::tie(down.type, down.key, down.code, down.text), std::make_tuple("keyDown", "Enter", "Enter", "\r"));
  EXPECT_EQ(std::tie(up.type, up.key, up.code, up.text), std::make_tuple("keyUp", "Enter", "Enter", ""));
  for (const auto& e : {down, up}) {
    EXPECT_EQ(e.windows_virtual_key_code, 13);
    EXPECT_EQ(e.native_virtual_key_code, 13);
  }
}

}  // namespace
