/*
 * Builds one MIME message and hands it to core::smtp::send together with the login taken from a
 * skill's configuration. execute_send_email is the path through the code: it finds the skill,
 * reads sender and password, picks the server by domain, parses both mailboxes, builds the message
 * and sends it. A check that fails on the way returns its own text before anything is sent.
 * parse_mailbox and the header helpers belong together: what the first accepts, the others can
 * write into a header without breaking it.
 */
#include "ai/email_tool.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <random>

#include "ai/diag.h"
#include "core/base64.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/text.h"
#include "database/database.h"

namespace ai {

using detail::diag;

namespace {

constexpr const char* kSkillName = "邮箱管理";

// One mail server and up to two sender domains. An unused slot is an empty view, which
// mail_server_for must skip.
struct Provider {
  const core::Endpoint* server;
  std::string_view domains[2];
};

const Provider kProviders[] = {
    {&core::kSmtpQq, {"qq.com", {}}},
    {&core::kSmtpNetease, {"163.com", "126.com"}},
    {&core::kSmtpGmail, {"gmail.com", {}}},
    {&core::kSmtpMicrosoft, {"outlook.com", "hotmail.com"}},
};

// Letters, digits and the listed signs only. '@', spaces, quotes and non-ASCII bytes are refused,
// and check_address relies on the refusal of '@'.
bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Dot-separated non-empty runs of atext.
bool is_dot_atom(std::string_view s, bool (*ok)(char)) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a trailing dot was refused above. "a..b" fails
      // here at i = 1.
      if (s[i + 1] == '.') return false;
    } else if (!ok(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

Status check_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (address.empty()) return fail("missing address");
  if (at == std::string_view::npos) return fail("missing @ in address `" + std::string(address) + "`");
  const std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.empty()) return fail("missing user in address `" + std::string(address) + "`");
  if (domain.empty()) return fail("missing domain in address `" + std::string(address) + "`");
  if (!is_dot_atom(local, is_atext)) return fail("invalid user in address `" + std::string(address) + "`");
  if (!is_dot_atom(domain, is_domain_char)) return fail("invalid domain in address `" + std::string(address) + "`");
  return {};
}

// True for bytes 0x20 to 0x7e only. A tab, a line break or a UTF-8 byte makes mailbox_header
// choose encoded words instead of a quoted string.
bool plain_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Puts a backslash before quotes and backslashes, the escaping that parse_mailbox removes. The
// caller passes printable ASCII only.
std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An absent and an empty name both give the bare address. Encoded words are not put in quotes,
// because mail readers do not decode them inside a quoted string.
std::string mailbox_header(const Mailbox& m) {
  if (!m.name || m.name->empty()) return m.address;
  const std::string shown = plain_ascii(*m.name) ? quoted_string(*m.name) : encode_header_text(*m.name);
  return shown + " <" + m.address + ">";
}

// Cuts the base64 text into lines of at most 76 characters, the MIME limit. 114 bytes encode to
// 152 characters and so give two full lines; an empty body gives no line.
std::string base64_lines(std::string_view bytes) {
  const std::string encoded = core::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// The fixed "+0000" is right only because gmtime_r fills tm in UTC. The name tables keep day and
// month in English whatever the locale.
std::string rfc5322_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// 24 random hex digits followed by the sender's "@domain". The sender must contain '@', otherwise
// substr throws; the caller passes an address that parse_mailbox has accepted.
std::string new_message_id(std::string_view sender) {
  std::random_device rd;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x%08x%08x", rd(), rd(), rd());
  return "<" + std::string(buffer) + std::string(sender.substr(sender.rfind('@'))) + ">";
}

// A missing key, a value that is not a string and an empty string all count as not set.
std::optional<std::string> env_value(const core::Json& env, const char* key) {
  const core::Json* v = detail::member(env, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
  // Checked before trimming, so even a trailing line break is refused rather than silently
  // removed.
  if (text.find_first_of("\r\n") != std::string_view::npos) return fail("line break in mailbox");
  std::string_view s = core::trim_white_space(text);
  Mailbox m;
  if (!s.empty() && s.back() == '>') {
    const std::size_t open = s.rfind('<');
    if (open == std::string_view::npos) return fail("unbalanced angle brackets in `" + std::string(s) + "`");
    m.address = std::string(core::trim_white_space(s.substr(open + 1, s.size() - open - 2)));
    std::string_view name = core::trim_white_space(s.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps an escape from consuming the closing quote; a backslash right before
        // that quote is kept as a plain character.
        if (name[i] == '\\' && i + 2 < name.size()) {
          unquoted += name[++i];
        } else if (name[i] == '"') {
          return fail("stray quote in display name");
        } else {
          unquoted += name[i];
        }
      }
      m.name = std::move(unquoted);
    } else if (!name.empty()) {
      if (name.find_first_of("<>\",;@") != std::string_view::npos) {
        return fail("more than one address or a bad display name in `" + std::string(s) + "`");
      }
      m.name = std::string(name);
    }
  } else {
    if (s.find_first_of(",;<> \t") != std::string_view::npos) {
      return fail("more than one address or a bad address in `" + std::string(s) + "`");
    }
    m.address = std::string(s);
  }
  if (auto ok = check_address(m.address); !ok) return fail(ok.error());
  return m;
}

std::string encode_header_text(std::string_view text) {
  // 45 bytes make 60 base64 characters: each word stays within 75.
  constexpr std::size_t kChunk = 45;
  std::string out;
  std::size_t at = 0;
  do {
    // Cuts on a character boundary, since each encoded word must decode by itself. Twenty 3-byte
    // characters give one word of 15 (45 bytes) and one of 5.
    std::string_view piece = core::utf8_truncate_bytes(text.substr(at), kChunk);
    // Taking at least one byte also guarantees progress; with an empty piece the loop would never
    // end.
    if (piece.empty() && at < text.size()) piece = text.substr(at, 1);  // an invalid byte: take it as it is
    // Folds before each further word. Readers drop the white space between adjacent encoded words,
    // so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + core::base64_encode(piece) + "?=";
    at += piece.size();
  } while (at < text.size());
  return out;
}

// Addresses, date and message_id go in as they are, so the caller must pass values without line
// breaks. Mailboxes from parse_mailbox meet this.
std::string build_message(const Mailbox& from, const Mailbox& to, const std::string& subject, const std::string& body,
                          const std::string& date, const std::string& message_id) {
  std::string m;
  m += "From: " + mailbox_header(from) + "\r\n";
  m += "To: " + mailbox_header(to) + "\r\n";
  m += "Subject: " + encode_header_text(subject) + "\r\n";
  m += "Date: " + date + "\r\n";
  m += "Message-ID: " + message_id + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  // The empty line ends the headers; everything after it is body.
  m += "\r\n";
  m += base64_lines(body);
  return m;
}

const core::Endpoint* mail_server_for(std::string_view sender) {
  for (const auto& p : kProviders) {
    for (std::string_view domain : p.domains) {
      // Every text ends with an empty suffix, so without this skip a sender such as "a@" would
      // match the first provider.
      if (domain.empty()) continue;
      if (sender.size() > domain.size() && sender.ends_with(domain) && sender[sender.size() - domain.size() - 1] == '@')
        return p.server;
    }
  }
  return nullptr;
}

std::string execute_send_email(const DbHandle& db, const std::string& to, const std::string& subject,
                               const std::string& body, const core::smtp::Options& options) {
  diag("Executing send_email to: " + to + ", subject: " + subject);
  diag(std::string("[send_email] self.db is_some: ") + (db ? "true" : "false"));
  if (!db) return "发送失败：数据库未初始化";
  auto skills = db->get_skills();
  if (!skills) return "发送失败：无法读取技能配置";
  // Points into *skills, which must stay alive and unchanged while skill is used.
  const database::Skill* skill = nullptr;
  for (const auto& s : *skills) {
    if (s.name == kSkillName && s.enabled) {
      skill = &s;
      break;
    }
  }
  if (!skill) return "发送失败：请先安装并启用「邮箱管理」技能";
  diag("Found email skill: " + skill->name);

  std::optional<std::string> sender, password;
  // A missing or unreadable configuration does not return here. Both values stay unset and the
  // checks below answer for it.
  if (!skill->config) {
    diag("No config string found");
  } else if (auto config = core::parse_json_value(*skill->config); !config) {
    diag("Failed to parse config JSON");
  } else if (const core::Json* env = detail::member(*config, "env"); env && env->is_object()) {
    sender = env_value(*env, "EMAIL_ADDRESS");
    password = env_value(*env, "EMAIL_PASSWORD");
  }
  diag("EMAIL_ADDRESS: " + (sender ? "Some(\"" + *sender + "\")" : std::string("None")) +
       ", EMAIL_PASSWORD present: " + (password ? "true" : "false"));
  if (!sender) return "发送失败：请在技能配置中设置 EMAIL_ADDRESS（发件人邮箱）";
  if (!password) return "发送失败：请在技能配置中设置 EMAIL_PASSWORD（邮箱授权码）";

  const core::Endpoint* server = mail_server_for(*sender);
  if (!server) return "发送失败：不支持的邮箱类型 " + *sender;

  auto from = parse_mailbox(*sender);
  if (!from) return "发送失败：邮件构建错误 - " + from.error();
  auto recipient = parse_mailbox(to);
  if (!recipient) return "发送失败：邮件构建错误 - " + recipient.error();
  const std::string message =
      build_message(*from, *recipient, subject, body, rfc5322_now(), new_message_id(from->address));

  const std::string url = core::endpoint_url(*server);
  // Any other scheme stops here, before the login is handed to send.
  if (!url.starts_with("smtps://") && !url.starts_with("smtp://")) {
    return "发送失败：SMTP 连接错误 - unsupported mail server address " + url;
  }
  // The envelope carries bare addresses; display names appear only in the message headers.
  core::smtp::Envelope envelope{url, *sender, *password, from->address, {recipient->address}};
  auto sent = core::smtp::send(envelope, message, options);
  if (!sent) {
    database::log_row(db, database::LogLevel::error, "email", "❌ 邮件发送失败: " + sent.error());
    return "发送失败：" + sent.error();
  }
  database::log_row(db, database::LogLevel::info, "email", "✉️ 邮件发送成功: " + *sender + " -> " + to);
  return "✅ 邮件发送成功！\n\n- **收件人**: " + to + "\n- **主题**: " + subject + "\n- **发件人**: " + *sender;
}

}  // namespace ai
