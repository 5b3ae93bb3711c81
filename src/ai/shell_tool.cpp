/*
 * Runs a command line under sh and shapes what it prints into one text for the model. The plan
 * comes first: it settles the final command and its time limit, and only ssh, scp and sshpass
 * commands are rewritten. The process layer then runs the plan, and the captured streams are
 * decoded, joined and cut, in that order. A run that fails or times out is answered by a notice
 * alone, without the output gathered so far. Command lines pass through the password redaction
 * before they are logged.
 */
#include "ai/shell_tool.h"

#include "ai/diag.h"
#include "core/process.h"
#include "core/redact.h"
#include "core/text.h"

namespace ai {

namespace {

using detail::diag;

// The closing blank matters: the options are inserted directly in front of the next word.
constexpr std::string_view kConnectTimeout = "-o ConnectTimeout=10 ";
constexpr std::string_view kBatchMode = "-o BatchMode=yes ";

// Where the first `word` (e.g. "ssh ") of the text ends, or npos.
std::size_t after_word(std::string_view text, std::string_view word) {
  if (text.starts_with(word)) return word.size();
  // The leading blank keeps the end of a longer word, such as "myssh ", from matching.
  std::string spaced = " " + std::string(word);
  std::size_t at = text.find(spaced);
  return at == std::string_view::npos ? at : at + spaced.size();
}

std::string rewrite_remote(std::string_view trimmed) {
  std::string prefix;
  std::string connection;
  bool has_connection = true;
  if (trimmed.starts_with("sshpass ")) {
    std::size_t at = trimmed.find(" ssh ");
    if (at == std::string_view::npos) at = trimmed.find(" scp ");
    if (at == std::string_view::npos) {
      has_connection = false;
      prefix = trimmed;
    } else {
      // The blank before ssh stays with the prefix, so the connection starts at its own command
      // word: "sshpass -p x ssh host" splits into "sshpass -p x " and "ssh host".
      prefix = trimmed.substr(0, at + 1);
      connection = trimmed.substr(at + 1);
    }
  } else {
    connection = trimmed;
  }
  // A command that already mentions ConnectTimeout keeps its own value.
  if (has_connection && connection.find("ConnectTimeout") == std::string::npos) {
    std::size_t at = after_word(connection, "ssh ");
    if (at == std::string::npos) at = after_word(connection, "scp ");
    if (at != std::string::npos) connection.insert(at, kConnectTimeout);
  }
  // For "ssh host ls" the command is now "ssh -o ConnectTimeout=10 host ls". The insert at offset
  // 4, the length of "ssh " or "scp ", then makes it "ssh -o BatchMode=yes -o ConnectTimeout=10
  // host ls".
  std::string command = prefix + connection;
  if (command.starts_with("sshpass ")) {
    diag("[SSH] sshpass prefix detected, skipping BatchMode");
  } else {
    // A remote command without sshpass starts with "ssh " or "scp ".
    command.insert(4, kBatchMode);
    diag("[SSH] No sshpass prefix, using BatchMode=yes");
  }
  return command;
}

// The text cut after the last character that starts before `limit`.
std::string cut_output(std::string text) {
  if (text.size() <= kShellOutputLimit) return text;
  // Bytes of the form 10xxxxxx continue a character, so the end moves forward past them. A
  // three-byte character starting at byte 3999 is kept whole and the cut falls at 4002. The notice
  // is added on top of that.
  std::size_t end = kShellOutputLimit;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  text.resize(end);
  text += "...\n(输出过长，已截断)";
  return text;
}

}  // namespace

ShellPlan plan_shell_command(const std::string& command, const ShellLimits& limits) {
  std::string_view trimmed = core::trim_white_space(command);
  const bool remote = trimmed.starts_with("ssh ") || trimmed.starts_with("scp ") || trimmed.starts_with("sshpass ");
  // A local command runs exactly as given; only remote ones are trimmed, because the rewriting
  // relies on the command word being at the front.
  if (!remote) return {command, limits.plain};
  return {rewrite_remote(trimmed), limits.remote};
}

std::string shell_output_text(std::string_view out, std::string_view err) {
  std::string text;
  // The stderr label appears only when both streams have content; a lone stream is returned
  // without one.
  if (!out.empty() && !err.empty()) {
    text = core::utf8_sanitize(out) + "\n[stderr]: " + core::utf8_sanitize(err);
  } else if (!out.empty() || !err.empty()) {
    text = core::utf8_sanitize(out.empty() ? err : out);
  } else {
    return "(命令执行完成，无输出)";
  }
  return cut_output(std::move(text));
}

std::string execute_shell_command(const std::string& command, const ShellLimits& limits) {
  diag("Executing shell command: " + core::redact_sshpass_password(command));
  ShellPlan plan = plan_shell_command(command, limits);
  const std::string seconds = std::to_string(plan.limit.count());
  diag("Final command (timeout=" + seconds + "s): " + core::redact_sshpass_password(plan.command));

  core::process::Command child{{"sh", "-c", plan.command}, core::process::current_environment(), std::nullopt};
  core::process::RunOptions options;
  options.deadline = plan.limit;
  options.stdout_cap = kStreamKeep;
  options.stderr_cap = kStreamKeep;
  auto ran = core::process::run(child, options);
  if (!ran) {
    diag("Shell execution failed: " + ran.error());
    return "命令执行失败: " + ran.error();
  }
  if (ran->timed_out) {
    diag("Shell command timed out after " + seconds + "s");
    return "命令执行超时（" + seconds + "秒），已终止。可能原因：命令需要交互输入或网络连接超时";
  }
  std::string result = shell_output_text(ran->out.bytes, ran->err.bytes);
  diag("Shell result (" + std::to_string(core::utf8_length(result)) + " chars)");
  return result;
}

}  // namespace ai
