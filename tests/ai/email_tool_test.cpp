// The e-mail tool against the loopback SMTP peer (TLS from the start and
// STARTTLS, with AUTH), and its refusals before any connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ai/email_tool.h"
#include "core/endpoints.h"
#include "database/database.h"
#include "support/ports.h"
#include "support/silent_listener.h"
#include "support/smtp_peer.h"
#include "support/temp_home.h"

namespace {

using testing_support::SmtpPeer;

// Covers the mail tool from its pure helpers (address parsing, provider choice, subject encoding)
// up to whole sends. Provider endpoints are redirected through environment variables, so a
// ScopedEnv has to be alive while a send runs. EmailFixture supplies a database in its own home
// directory, and a skill record in it carries the sender's account. The peer then reports the
// envelope, headers and body it received, and the fixture reports what was logged.
constexpr const char* kUser = "tester@qq.com";
constexpr const char* kPassword = "s3cret-Pa55word";

// Sets one environment variable for a scope. The environment belongs to the whole process, so the
// old state has to come back before the next test. Two guards on the same name may be nested: they
// unwind in reverse order, each giving back what it found.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid after the change. An empty old_ means the variable was not set at all, which differs
    // from set to an empty text.
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      // A variable that was absent becomes absent again; setting it to an empty text would leave
      // it visible to getenv.
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Standard error of the scope, kept in a file.
class CapturedStderr {
 public:
  // Redirects descriptor 2 itself, so output is caught whether it goes through stdio, a C++ stream
  // or a direct write.
  CapturedStderr() : path_(testing_support::make_temp_dir("sorvane-stderr") / "err") {
    // Text still buffered from before the scope must go to the old target, not into the file.
    std::fflush(stderr);
    // This duplicate is the only way back to the original standard error once dup2 has replaced
    // descriptor 2.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores before deleting, so that descriptor 2 does not stay on a removed file. The whole
  // directory goes, since it was made for this one file.
  ~CapturedStderr() {
    restore();
    std::filesystem::remove_all(path_.parent_path());
  }
  // Ends the capture before reading: the flush inside restore() completes the file, and anything
  // written to standard error later is not included.
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  // May run twice, from text() and again from the destructor. Setting saved_ to -1 makes the
  // second run do nothing, so a closed descriptor is not used again.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// One database per fixture. home is declared before db, so the temporary home is in place when the
// constructor body opens the database and is removed only after the db handle is gone.
struct EmailFixture {
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  core::smtp::Options options;
  EmailFixture() {
    auto opened = database::Database::open();
    // An exception is used because the ASSERT macros return from the function and so do not
    // compile in a constructor; GoogleTest reports the exception as a failure of the test.
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    // Bounds for a peer that stops answering. The deadline test lowers the second value to 500 ms.
    options.connect_timeout = std::chrono::seconds(5);
    options.timeout = std::chrono::seconds(20);
  }
  // The default name is the one the tool looks for, so passing another name sets up the case of a
  // missing skill. Without a config text the record is stored with none, which differs from a
  // config of "{}".
  int64_t skill(const std::optional<std::string>& config, const std::string& name = "邮箱管理") {
    return db->add_skill({name, std::nullopt, std::nullopt, config}).value();
  }
  // Builds the config shape the tool reads, an "env" object holding the two variables. Passing the
  // texts through the JSON library keeps quotes and other special characters escaped.
  void account(const std::string& address, const std::string& password) {
    skill(nlohmann::json{{"env", {{"EMAIL_ADDRESS", address}, {"EMAIL_PASSWORD", password}}}}.dump());
  }
  std::string send(const std::string& to, const std::string& subject, const std::string& body) {
    return ai::execute_send_email(db, to, subject, body, options);
  }
  // Returns the entries whose source is "email" as "level|message", for example "info|...", so
  // that a test can compare the level, the text and the number of entries in one step. Entries
  // from other sources are dropped.
  std::vector<std::string> email_logs() {
    std::vector<std::string> out;
    const auto logs = db->get_logs(100, std::nullopt, 0).value();
    for (const auto& e : logs) {
      if (e.source == "email") out.push_back(e.level + "|" + e.message);
    }
    return out;
  }
};

TEST(Mailbox, OneAddressWithAnOptionalName) {
  struct Case {
    std::string text;
    Result<ai::Mailbox> want;
  };
  const Case cases[] = {
      {"a@b.com", ai::Mailbox{std::nullopt, "a@b.com"}},
      {"  Ann Lee <ann.lee+x@mail.example.org> ", ai::Mailbox{"Ann Lee", "ann.lee+x@mail.example.org"}},
      {"\"Lee, Ann \\\"A\\\"\" <a@b.c>", ai::Mailbox{"Lee, Ann \"A\"", "a@b.c"}},
      {"张三 <zs@qq.com>", ai::Mailbox{"张三", "zs@qq.com"}},
      {"<a@b.c>", ai::Mailbox{std::nullopt, "a@b.c"}},
      {"a@b.com\r\nBcc: x@y.z", fail("line break in mailbox")},
      {"a@b.com\n", fail("line break in mailbox")},
      {"not an address", fail("more than one address or a bad address in `not an address`")},
      {"a@b.com, c@d.com", fail("more than one address or a bad address in `a@b.com, c@d.com`")},
      {"x <a@b.com>, c@d.com", fail("more than one address or a bad address in `x <a@b.com>, c@d.com`")},
      {"x <a@b.com>, <c@d.com>", fail("more than one address or a bad display name in `x <a@b.com>, <c@d.com>`")},
      {"plain", fail("missing @ in address `plain`")},
      {"@b.com", fail("missing user in address `@b.com`")},
      {"a@", fail("missing domain in address `a@`")},
      {"a..b@c.d", fail("invalid user in address `a..b@c.d`")},
      {"a@b_c.d", fail("invalid domain in address `a@b_c.d`")},
      {"a@b.com>", fail("unbalanced angle brackets in `a@b.com>`")},
      {"", fail("missing address")},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::parse_mailbox(c.text), c.want) << c.text;
}

TEST(Mailbox, ProvidersByExactDomain) {
  const std::pair<const char*, const core::Endpoint*> cases[] = {
      {"a@qq.com", &core::kSmtpQq},         {"a@163.com", &core::kSmtpNetease},  {"a@126.com", &core::kSmtpNetease},
      {"a@gmail.com", &core::kSmtpGmail},   {"a@outlook.com", &core::kSmtpMicrosoft},
      {"a@hotmail.com", &core::kSmtpMicrosoft},
      {"a@QQ.com", nullptr},                {"a@xqq.com", nullptr},              {"qq.com", nullptr},
      {"a@qq.com.cn", nullptr},             {"a@Gmail.com", nullptr},
  };
  for (const auto& [sender, server] : cases) EXPECT_EQ(ai::mail_server_for(sender), server) << sender;
  EXPECT_EQ(core::kSmtpMicrosoft.address, "smtp://smtp.office365.com:587");
}

TEST(Message, SubjectWordsStayShortAndWhole) {
  std::string subject;
  // 40 rounds of two characters at 3 bytes each make 240 bytes. A 75-character word loses 12 to
  // "=?utf-8?B?" and "?=", and the remaining 63 hold 60 base64 characters, or 45 bytes. The
  // subject therefore needs at least six words.
  for (int i = 0; i < 40; ++i) subject += "周报";
  const std::string encoded = ai::encode_header_text(subject + "\r\nBcc: x@y.z");
  // A legal fold is a line break followed by a blank, so a break directly before "Bcc" would start
  // a new header.
  EXPECT_EQ(encoded.find("\r\nBcc"), std::string::npos);
  std::size_t start = 0;
  while (start < encoded.size()) {
    // Walks the words between folds. A fold is three characters, hence end + 3 below; with no fold
    // left, the last word runs to the end of the text and start moves there, which ends the loop.
    std::size_t end = encoded.find("\r\n ", start);
    const std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?=")) << word;
    start = end == std::string::npos ? encoded.size() : end + 3;
  }
}

// Each refusal must come from the configuration or the addresses alone. Both endpoints used here
// point at one listener, whose count of accepted connections at the end covers all the cases
// together.
TEST(EmailTool, ConfigurationErrorsComeFirstAndConnectNowhere) {
  testing_support::SilentListener server;
  ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), server.url("smtps"));
  ScopedEnv ms(core::endpoint_variable(core::kSmtpMicrosoft), server.url("smtp"));
  EXPECT_EQ(ai::execute_send_email(nullptr, "a@b.c", "s", "b"), "发送失败：数据库未初始化");
  struct Case {
    const char* what;
    std::function<void(EmailFixture&)> set;
    std::string to;
    std::string want;
  };
  const std::string env_missing = "发送失败：请在技能配置中设置 EMAIL_ADDRESS（发件人邮箱）";
  const Case cases[] = {
      {"no skill", [](EmailFixture& f) { f.skill("{}", "其他技能"); }, "a@b.c", "发送失败：请先安装并启用「邮箱管理」技能"},
      {"disabled skill",
       [](EmailFixture& f) {
         // Address and password are both present, so the disabled flag is the only reason left for
         // the refusal.
         int64_t id = f.skill(R"({"env":{"EMAIL_ADDRESS":"tester@qq.com","EMAIL_PASSWORD":"p"}})");
         // Inside the lambda a failed ASSERT leaves only the lambda; the loop below would still go
         // on and check this case.
         ASSERT_TRUE(f.db->update_skill_enabled(id, false));
       },
       "a@b.c", "发送失败：请先安装并启用「邮箱管理」技能"},
      {"no config", [](EmailFixture& f) { f.skill(std::nullopt); }, "a@b.c", env_missing},
      {"config not JSON", [](EmailFixture& f) { f.skill("{oops"); }, "a@b.c", env_missing},
      {"no address", [](EmailFixture& f) { f.skill(R"({"env":{"EMAIL_PASSWORD":"p"}})"); }, "a@b.c", env_missing},
      {"address not a string", [](EmailFixture& f) { f.skill(R"({"env":{"EMAIL_ADDRESS":5,"EMAIL_PASSWORD":"p"}})"); },
       "a@b.c", env_missing},
      {"empty password", [](EmailFixture& f) { f.account("tester@qq.com", ""); }, "a@b.c",
       "发送失败：请在技能配置中设置 EMAIL_PASSWORD（邮箱授权码）"},
      {"unsupported domain", [](EmailFixture& f) { f.account("tester@example.com", "p"); }, "a@b.c",
       "发送失败：不支持的邮箱类型 tester@example.com"},
      {"domain in capitals", [](EmailFixture& f) { f.account("tester@QQ.COM", "p"); }, "a@b.c",
       "发送失败：不支持的邮箱类型 tester@QQ.COM"},
      {"recipient with a line break", [](EmailFixture& f) { f.account("tester@qq.com", "p"); },
       "friend@example.com\r\nBcc: spy@evil.example", "发送失败：邮件构建错误 - line break in mailbox"},
      {"recipient not an address", [](EmailFixture& f) { f.account("tester@outlook.com", "p"); }, "friend",
       "发送失败：邮件构建错误 - missing @ in address `friend`"},
      {"sender not an address", [](EmailFixture& f) { f.account("bad sender@qq.com", "p"); }, "a@b.c",
       "发送失败：邮件构建错误 - more than one address or a bad address in `bad sender@qq.com`"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that a skill stored by one case cannot answer for the next.
    EmailFixture f;
    c.set(f);
    EXPECT_EQ(f.send(c.to, "s", "b"), c.want) << c.what;
    // A refusal at this stage leaves no "email" log entry, unlike a send that fails at the server,
    // which logs an error.
    EXPECT_TRUE(f.email_logs().empty()) << c.what;
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(EmailTool, SendsOverTlsFromTheStart) {
  SmtpPeer peer(kUser, kPassword);
  ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), peer.implicit_url());
  EmailFixture f;
  // The peer's certificate is signed by its own CA, so the send succeeds only when that CA is
  // named here. The refusals test leaves it out and expects a failure.
  f.options.ca_file = peer.ca_file();
  f.account(kUser, kPassword);
  // Mixes scripts, an emoji and a long dash, and is too long for one encoded word, so the peer
  // gets the same text back only if the words and their folds decode correctly.
  const std::string subject = "周报：第 3 周 ✅ — a subject long enough for several encoded words 测试测试测试";
  const std::string to = "Friend <friend@example.com>";
  const std::string body = "第一行\n第二行 ✉️\n";
  EXPECT_EQ(f.send(to, subject, body),
            "✅ 邮件发送成功！\n\n- **收件人**: " + to + "\n- **主题**: " + subject + "\n- **发件人**: " + kUser);
  EXPECT_EQ(f.email_logs(), (std::vector<std::string>{"info|✉️ 邮件发送成功: " + std::string(kUser) + " -> " + to}));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["mail_from"], kUser);
  // The envelope carries the bare address, while the To header checked below keeps the display
  // name.
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"friend@example.com"}));
  EXPECT_EQ(m["subject"], subject);
  EXPECT_EQ(m["to"], to);
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["body"], body);
  EXPECT_TRUE(m["tls"].get<bool>());
  const std::string raw = m["raw"];
  // The text is not ASCII, yet the message on the wire must be 7-bit throughout. The loop variable
  // is unsigned because with a signed char a byte such as 0xE5 would be negative and pass the
  // comparison.
  for (unsigned char ch : raw) ASSERT_LT(ch, 0x80) << "8-bit byte in the message";
}

TEST(EmailTool, StarttlsIsRequiredAndUsed) {
  SmtpPeer peer("tester@outlook.com", kPassword);
  ScopedEnv ms(core::endpoint_variable(core::kSmtpMicrosoft), peer.starttls_url());
  EmailFixture f;
  f.options.ca_file = peer.ca_file();
  f.account("tester@outlook.com", kPassword);
  // An empty body is a valid message and not a configuration error.
  EXPECT_TRUE(f.send("boss@example.org", "空正文", "").starts_with("✅ 邮件发送成功！"));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["body"], "");
  EXPECT_EQ(messages[0]["subject"], "空正文");
  EXPECT_TRUE(messages[0]["tls"].get<bool>());

  // The same server spoken to as if it were TLS from the start fails.
  ScopedEnv wrong(core::endpoint_variable(core::kSmtpMicrosoft),
                  "smtps://127.0.0.1:" + std::to_string(peer.starttls_port()));
  // The second guard overrides the value set by ms. At the end of the test it is destroyed first
  // and gives back the peer's address, after which ms restores the state from before the test.
  EXPECT_TRUE(f.send("boss@example.org", "s", "b").starts_with("发送失败："));
}

TEST(EmailTool, RefusalsAndDeadlinesEndWithTheError) {
  SmtpPeer peer(kUser, kPassword);
  {
    ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), peer.implicit_url());
    EmailFixture f;
    f.options.ca_file = peer.ca_file();
    f.account(kUser, "wrong-password");
    // Everything but the password is valid, so the failure has to come from the server's answer to
    // AUTH.
    const std::string text = f.send("friend@example.com", "s", "b");
    EXPECT_TRUE(text.starts_with("发送失败：")) << text;
    // 535 is the SMTP reply code for failed authentication; the server's own answer has to reach
    // the user.
    EXPECT_NE(text.find("535"), std::string::npos) << text;
    // The log entry carries the same reason as the returned text under a different prefix. substr
    // cuts by bytes, which is why the prefix length is taken from the string: its five characters
    // occupy 15 bytes.
    EXPECT_EQ(f.email_logs(), (std::vector<std::string>{"error|❌ 邮件发送失败: " + text.substr(std::string("发送失败：").size())}));
    EXPECT_TRUE(peer.messages().empty());
  }
  {
    // A certificate from a CA nobody trusts.
    ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), peer.implicit_url());
    // ca_file stays unset while address and password are right, so the certificate check is what
    // stops this send.
    EmailFixture f;
    f.account(kUser, kPassword);
    const std::string text = f.send("friend@example.com", "s", "b");
    EXPECT_TRUE(text.starts_with("发送失败：")) << text;
    EXPECT_TRUE(peer.messages().empty());
  }
  {
    testing_support::SilentListener silent;
    ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), silent.url("smtps"));
    EmailFixture f;
    // Far below the 5 s allowed for connecting, so the test ends quickly and the error must come
    // from the overall deadline.
    f.options.timeout = std::chrono::milliseconds(500);
    f.account(kUser, kPassword);
    const std::string text = f.send("friend@example.com", "s", "b");
    EXPECT_TRUE(text.starts_with("发送失败：")) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // One accepted connection shows that the time ran out while waiting for an answer, not while
    // connecting, and that no second attempt was made.
    EXPECT_EQ(silent.accepted(), 1);
  }
  {
    // Nothing is listening on this port, so the connection itself is refused.
    ScopedEnv qq(core::endpoint_variable(core::kSmtpQq),
                 "smtps://127.0.0.1:" + std::to_string(test_support::free_loopback_port()));
    EmailFixture f;
    f.account(kUser, kPassword);
    const std::string text = f.send("friend@example.com", "s", "b");
    EXPECT_TRUE(text.starts_with("发送失败：")) << text;
  }
}

TEST(EmailTool, ALineBreakInTheSubjectAddsNoHeader) {
  SmtpPeer peer(kUser, kPassword);
  ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), peer.implicit_url());
  EmailFixture f;
  f.options.ca_file = peer.ca_file();
  f.account(kUser, kPassword);
  // Tries to add a header and then, after an empty line, to start the body early.
  const std::string subject = "Hello\r\nBcc: spy@evil.example\r\n\r\nInjected body";
  EXPECT_TRUE(f.send("friend@example.com", subject, "real body").starts_with("✅"));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json::array({"friend@example.com"}));
  // The full list in order, so that an extra header would show up under whatever name it had.
  // Together with the recipient list above it proves that the text after the line break stayed
  // inside the subject.
  EXPECT_EQ(messages[0]["header_names"],
            nlohmann::json::array({"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type",
                                   "Content-Transfer-Encoding"}));
  EXPECT_EQ(messages[0]["body"], "real body");
}

TEST(EmailTool, ThePasswordIsNeverWrittenOut) {
  SmtpPeer peer(kUser, kPassword);
  ScopedEnv qq(core::endpoint_variable(core::kSmtpQq), peer.implicit_url());
  EmailFixture f;
  f.options.ca_file = peer.ca_file();
  f.account(kUser, kPassword);
  std::string err;
  {
    CapturedStderr captured;
    f.send("friend@example.com", "s", "b");
    // The second password contains the first one, so a single search covers both sends. The peer
    // does not accept it, which takes the failure path through the same check.
    f.db->update_skill_config(1, nlohmann::json{{"env", {{"EMAIL_ADDRESS", kUser}, {"EMAIL_PASSWORD", "other-" + std::string(kPassword)}}}}.dump());
    f.send("friend@example.com", "s", "b");
    err = captured.text();
  }
  // Shows that the capture worked; on an empty text the two absence checks below would pass
  // without proving anything.
  EXPECT_NE(err.find("EMAIL_PASSWORD present: true"), std::string::npos) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  // The quoted key would appear if the stored config were printed as it is.
  EXPECT_EQ(err.find("\"env\""), std::string::npos) << err;
  const auto logs = f.db->get_logs(100, std::nullopt, 0).value();
  // Without entries the loop below would check nothing.
  ASSERT_FALSE(logs.empty());
  for (const auto& e : logs) EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
}

}  // namespace
