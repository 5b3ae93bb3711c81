/*
 * Assembles the system prompt by appending sections to one string. build_system_prompt chooses
 * them by prompt level, and the order of its calls is the order in which the model reads them.
 * Fixed wording sits in constants, some of which open a tag or code fence that a later one closes;
 * the append helpers splice client lists, database rows and example arguments between them. Costly
 * inputs are remembered across requests: the database rows by a settings memo, the documents path
 * by a record of what it was read from, and the native skills text for the life of the process.
 */
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/prompt.h"
#include "core/dirs.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings_memo.h"
#include "skills/skill.h"

// The system prompt of a client: the configured prompt, then the sections its
// level asks for. Values from the client and the database go in as they are;
// the model reads them between tags, never as markup of ours.
namespace ai {

namespace {

// Serves as both opening and closing mark, so whatever is appended before a closing one must end
// in a line feed to put the mark on its own line.
constexpr std::string_view kFence = "```\n";

// Starts with two line feeds because it is appended straight to the configured prompt, which need
// not end in one.
constexpr std::string_view kChatRules =
    "\n\n## Rules\n"
    "1. 回答要简洁、直接\n"
    "2. 不要编造数据\n"
    ;
// Stops right after the heading of the example; append_complex_task adds the fenced example and
// then kComplexTail.
constexpr std::string_view kComplex =
    "\n\n## 复杂任务处理\n"
    "当遇到复杂任务时，你应该：\n\n"
    "1. **分析任务**：判断任务是否需要多个步骤完成\n"
    "2. **制定计划**：在回复开头用 `## 执行计划` 列出步骤\n"
    "3. **逐步执行**：按顺序执行每个步骤，每完成一步报告进度\n"
    "4. **汇总结果**：最后整合所有步骤的结果给用户\n\n"
    "### 计划格式示例\n"
    ;
constexpr std::string_view kComplexTail =
    "### 注意事项\n"
    "- 简单问题直接回答，不需要制定计划\n"
    "- 需要多次工具调用的任务，先规划再执行\n"
    "- 每个步骤执行后，说明完成情况和下一步\n\n"
    ;
constexpr std::string_view kTooling =
    "## Tooling\n"
    "你有以下工具可以使用：\n\n"
    ;
constexpr std::string_view kSearchHead =
    "### web_search（搜索信息）\n"
    "在互联网上搜索最新信息。\n"
    "- 用于查询新闻、股票、产品信息、技术文档等\n"
    "- 当用户问题涉及实时数据、最新消息时使用\n"
    ;
constexpr std::string_view kFetchHead =
    "### web_fetch（获取网页数据）\n"
    "访问指定URL获取网页内容。**当需要获取特定网站的实际数据时必须使用此工具**。\n"
    "- 当用户指定要访问某个网站时，直接用 web_fetch 访问\n"
    "- 搜索后如需深入查看某个结果页面，用 web_fetch 访问该URL\n"
    "- 返回网页的文本内容，你需要从中提取用户需要的信息\n"
    ;
constexpr std::string_view kStrategy =
    "### 工具使用策略\n"
    "1. **搜索信息** → 用 web_search 搜索话题，再用 web_fetch 深入阅读\n"
    "2. **读取网页** → 用 web_fetch 直接获取网页内容\n"
    "3. **操作网站**（需要登录、点击、填表、购票等交互操作）→ **必须使用 MCP 浏览器工具**\n"
    "   - 12306购票、订酒店、网站登录 → browser_navigate + browser_click + browser_type\n"
    "   - 截图网页 → browser_screenshot\n"
    "4. **重要**：不要只给用户链接，要主动使用工具获取数据或完成操作\n\n"
    ;
// Each call form is one line: the marker, the tool name and a JSON object, parted by colons. Tools
// without arguments still show an empty object.
constexpr std::string_view kApps =
    "### 本地应用操控工具\n"
    "用于控制和操作用户电脑上的本地应用程序。\n\n"
    "#### app_list\n"
    "列出支持的本地应用及运行状态。\n"
    "- 调用格式: `__TOOL_CALL__:app_list:{}`\n\n"
    "#### app_activate\n"
    "激活或启动本地应用（将其带到前台）。\n"
    "- 调用格式: `__TOOL_CALL__:app_activate:{\"app_name\": \"应用名称\"}`\n\n"
    "#### app_screenshot\n"
    "截取目标应用窗口的截图，返回窗口尺寸和全局位置信息。\n"
    "- 调用格式: `__TOOL_CALL__:app_screenshot:{\"app_name\": \"应用名称\"}`\n"
    "- 返回: 窗口尺寸(width/height)、全局位置(x/y)、截图base64\n\n"
    "#### app_click\n"
    "在屏幕绝对坐标处模拟鼠标点击。\n"
    "- 调用格式: `__TOOL_CALL__:app_click:{\"x\": 500, \"y\": 300}`\n"
    "- 坐标为屏幕全局坐标（可由 app_screenshot 返回的窗口位置 + 偏移得到）\n\n"
    "#### app_type\n"
    "模拟键盘输入文本。建议指定 app_name 确保输入到正确的应用。\n"
    "- 调用格式: `__TOOL_CALL__:app_type:{\"app_name\": \"同花顺\", \"text\": \"600519\"}`\n\n"
    "#### app_key\n"
    "模拟键盘按键或组合键。**必须指定 app_name** 确保按键发送到正确的应用。\n"
    "- 按单键: `__TOOL_CALL__:app_key:{\"app_name\": \"同花顺\", \"key\": \"f5\"}`\n"
    "- 按组合键: `__TOOL_CALL__:app_key:{\"app_name\": \"同花顺\", \"key\": \"ctrl+t\"}`\n"
    "- 支持的按键: enter, escape, tab, f1-f12, up/down/left/right, backspace, delete, space, 单个字符\n"
    "- 支持的修饰键: ctrl, alt, shift, cmd\n\n"
    "### 本地应用操控策略\n"
    "1. 先用 app_list 查看支持哪些应用以及是否在运行\n"
    "2. 用 app_activate 启动或激活目标应用\n"
    "3. 用 app_screenshot 截取应用窗口，获得窗口位置和尺寸\n"
    "4. 根据截图中目标元素的相对位置，结合窗口全局坐标，计算出屏幕绝对坐标\n"
    "5. 使用 app_click 点击目标位置，使用 app_type 输入文字\n"
    "6. 使用 app_key 按快捷键（如 F3/F5/F10/Enter/Escape，或 ctrl+t 等组合键）\n"
    "7. **重要**: 操作桌面应用时如果出现弹窗/对话框，先用 app_key 按 escape 关闭弹窗，再继续操作\n\n"
    ;
// Opens the mcp_tools tag that kWorkflowA closes, so the two must be used together with only tool
// entries between them.
constexpr std::string_view kMcpHead =
    "### MCP 工具\n"
    "<mcp_tools>\n"
    ;
constexpr std::string_view kWorkflowA =
    "</mcp_tools>\n\n"
    "### 浏览器自动化工作流程（重要！）\n\n"
    "**⚠️ 重要**：所有网页浏览操作都必须使用下方的 MCP 浏览器工具（基于 Chromium 内核），**绝对不要使用或推荐 Safari 浏览器**。即使用户的默认浏览器是 Safari，也必须使用 MCP 内置的 Chromium 浏览器。\n\n"
    "**核心原则**：先获取页面快照(snapshot)，从快照中提取元素的 `ref`，再用 ref 进行交互。\n\n"
    "**标准操作流程**：\n"
    "1. `browser_navigate` → 打开目标网址\n"
    "2. `browser_snapshot` → **必须**获取页面快照，返回可交互元素列表及其 ref\n"
    "3. 根据 snapshot 返回的 ref 进行操作（click/type/select）\n"
    "4. 如果页面内容不完整或需要滚动：`browser_press_key:{\"key\": \"PageDown\"}` 滚动后再 snapshot\n"
    "5. 等待页面加载：`browser_wait_for:{\"text\": \"期待的文字\"}`\n\n"
    ;
// Begins with the use cases of the browser_run_code example and makes sense only directly after
// it.
constexpr std::string_view kWorkflowB =
    "**使用场景**：\n"
    "- 当你已经知道确切的选择器时（如 CSS 选择器）\n"
    "- 当需要执行一系列简单操作（导航+填表+点击）\n"
    "- 当 snapshot 返回的页面结构清晰时\n\n"
    "**注意**：如果不确定选择器，仍然优先使用 snapshot + ref 方式逐步操作。\n\n"
    "### ⚠️ 分页数据处理规则（必须遵守！）\n\n"
    "当页面包含分页（pagination）或滚动加载（infinite scroll）时，**必须遍历所有页面**才能获取完整数据：\n\n"
    "**操作步骤**：\n"
    "1. 打开页面后，先 `browser_snapshot` 查看当前页数据\n"
    "2. 查看页面底部是否有分页控件（页码、下一页按钮、总页数等）\n"
    "3. 如果有多页，**必须**点击「下一页」或下一个页码按钮\n"
    "4. 等待加载完成后，再次 `browser_snapshot` 读取新页数据\n"
    "5. 重复步骤 3-4，直到到达最后一页\n"
    "6. 如果是滚动加载，使用 `browser_press_key:{\"key\": \"End\"}` 或 `PageDown` 滚动到底部触发加载\n"
    "7. 汇总所有页面的数据后再回复用户\n\n"
    "**⛔ 禁止行为**：只看第一页就给出结论（如\"共有 X 个模型\"），必须翻完所有页再汇总！\n\n"
    ;
// Opens available_skills; kSkillsTail closes it.
constexpr std::string_view kSkillsHead =
    "## Skills\n"
    "在回复前，扫描 <available_skills> 中的 <description> 条目：\n"
    "- 如果某个 skill 明确适用：遵循其 <instructions> 执行\n"
    "- 如果多个可能适用：选择最具体的一个\n"
    "- 如果没有明确适用的：不要使用 skill\n"
    "- 用户可以通过 /skill名称 来明确调用某个 skill\n\n"
    "<available_skills>\n"
    ;
constexpr std::string_view kSkillsTail =
    "</available_skills>\n\n"
    "Skill 执行规则:\n"
    "1. 按照 <instructions> 中的步骤执行，可以调用工具\n"
    "2. 不要向用户展示原始命令或代码，直接给出结果\n"
    "3. 如果需要 API Key 等配置但未提供，告知用户需要配置\n"
    "4. 如果技能关联了托管账号（<linked_account>），直接使用 browser_navigate 访问即可，登录态会自动恢复\n\n"
    ;
constexpr std::string_view kUnauthHead =
    "## ⚠️ 未授权技能\n\n"
    "以下技能已安装但因关联账号未授权而暂时禁用：\n"
    ;
// The leading line feed leaves a blank line after the list of names, so that the sentence is not
// read as part of the last item.
constexpr std::string_view kUnauthTail =
    "\n当用户请求与上述技能相关的功能时，请告知用户：\n"
    "「该技能需要账号授权才能使用。请前往 **设置 → 🔐 账号托管** 页面，完成对应平台的账号授权后，即可启用此技能。」\n\n"
    ;
// Opens hosted_accounts, which kAccountsMid closes; append_accounts writes both or neither.
constexpr std::string_view kAccountsHead =
    "## 托管账号\n\n"
    "以下平台账号已授权，可以直接访问获取用户数据：\n\n"
    "<hosted_accounts>\n"
    ;
constexpr std::string_view kAccountsMid =
    "</hosted_accounts>\n\n"
    "**使用托管账号操作流程**：\n\n"
    "当用户询问与已托管平台相关的问题时（如'12306订票记录'、'淘宝订单'等），按以下流程操作：\n\n"
    "1. **识别平台**：从 hosted_accounts 列表中找到对应的平台\n"
    "2. **打开浏览器**：使用 browser_navigate 访问网站，**系统会自动恢复登录状态**\n"
    "3. **获取快照**：使用 browser_snapshot 查看页面元素\n"
    "4. **导航到目标页面**：根据用户需求，点击相应链接进入订单页面\n"
    "5. **提取数据**：从页面中提取用户需要的信息\n\n"
    ;
constexpr std::string_view kAccountsTail =
    "**重要提示**：\n"
    "- 托管账号的登录态已自动保存，browser_navigate 后即可直接操作\n"
    "- 如果发现未登录状态，提示用户在「账号托管」页面重新授权\n"
    "- 如果平台未在授权列表中，提示用户先添加并授权\n\n"
    ;
constexpr std::string_view kClosing =
    "## Rules\n"
    "1. 需要获取系统信息时，立即调用工具，不要说空话\n"
    "2. 可以连续多次调用工具完成复杂任务\n"
    "3. 最终回答要简洁、直接\n"
    "4. 不要编造数据，必须通过工具获取真实信息\n"
    ;

// A key that is set but empty counts as no key.
bool has_search_key(const AiClient& c) { return c.search_api_key && !c.search_api_key->empty(); }

// What the prompt shows of an account.
struct AccountRow {
  int64_t id = 0;
  std::string name, website_url, status;
};

// The rows every request's prompt reads, kept until the settings tables
// change (Database::settings_stamp).
struct PromptRows {
  // An empty list differs from an absent one: it says the read worked and there are no accounts,
  // so linked_account does not ask the database again.
  std::optional<std::vector<AccountRow>> accounts;  // absent: the read failed
  std::optional<std::string> owner_email;           // absent: no row, or the read failed
};

// The two reads are independent: when one fails, complete is cleared and the other's rows are
// still returned. complete is never set to true here, so it has to be true on entry.
PromptRows read_prompt_rows(database::Database& db, bool& complete) {
  PromptRows rows;
  if (auto accounts = db.get_hosted_accounts()) {
    rows.accounts.emplace();
    for (auto& a : *accounts) {
      rows.accounts->push_back({a.id, std::move(a.name), std::move(a.website_url), std::move(a.status)});
    }
  } else {
    complete = false;
  }
  if (auto email = db.get_config_value("owner_email")) {
    rows.owner_email = std::move(*email);
  } else {
    complete = false;
  }
  return rows;
}

// The memo is shared by all requests in the process. Returning a shared pointer lets a request
// finish with the rows it started with, whatever the memo holds by then.
std::shared_ptr<const PromptRows> prompt_rows(database::Database& db) {
  static database::SettingsMemo<PromptRows> memo;
  return memo.get(db, "", [&](bool& complete) { return read_prompt_rows(db, complete); });
}

// Answers from the rows already read when there are any; an id not among them means no account.
// Only when reading the list had failed is the single account queried. The result is a copy, so it
// does not depend on the lifetime of rows.
std::optional<AccountRow> linked_account(database::Database& db, const PromptRows& rows, int64_t id) {
  if (rows.accounts) {
    for (const auto& a : *rows.accounts) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  }
  auto account = db.get_hosted_account(id);
  // The outer test is a failed query, the inner one an id without a row; both count as no account.
  if (!account || !*account) return std::nullopt;
  const auto& a = **account;
  return AccountRow{a.id, a.name, a.website_url, a.status};
}

void append_complex_task(std::string& out) {
  out += kComplex;
  out += kFence;
  // The sample plan has a heading of its own; inside the fence it reads as an example and not as a
  // section of this prompt.
  out += "## 执行计划\n1. [搜索] 查询相关信息\n2. [分析] 整理搜索结果\n3. [输出] 生成最终报告\n";
  out += kFence;
  out += "\n";
  out += kComplexTail;
}

void append_shell(std::string& out) {
  out += "### execute_shell\n"
         "执行系统命令获取信息或执行操作。\n"
         "- 用户文档目录: ";
  out += documents_dir_text();
  out += "\n"
         "- 示例命令: find, ls, cat, head, grep, vm_stat, df -h\n\n";
}

std::string native_skills_text() {
  std::string out;
  const auto& all = skills::skill_registry().skills();
  // An empty registry gives an empty section, without a heading that announces skills.
  if (all.empty()) return out;
  out += "### Native Skills (原生技能)\n"
         "以下原生技能可直接执行，无需额外配置：\n\n";
  // The map key goes unused: the name shown in the heading and in the call format is the one the
  // skill reports.
  for (const auto& [key, skill] : all) {
    const std::string name = skill->name();
    out += "#### ";
    out += name;
    out += "\n";
    out += skill->description();
    out += "\n- 参数: ";
    // nlohmann's object keeps its keys sorted, which is the order we show.
    out += core::dump_compact(skill->input_schema());
    out += "\n- 调用格式: __TOOL_CALL__:";
    out += name;
    out += R"(:{"param": "value"})";
    out += "\n\n";
  }
  return out;
}

// The registry never changes once made, so neither does its section.
void append_native_skills(std::string& out) {
  static const std::string text = native_skills_text();
  out += text;
}

void append_search(std::string& out) {
  out += kSearchHead;
  out += "- 示例: web_search(";
  out += prompt_examples::kSearchArgs;
  out += ")\n\n";
}

void append_fetch(std::string& out) {
  out += kFetchHead;
  out += "- 示例: web_fetch(";
  out += prompt_examples::kFetchArgs;
  out += ")\n\n";
  out += kStrategy;
}

void append_mcp(std::string& out, const std::vector<McpToolInfo>& tools) {
  out += kMcpHead;
  for (const auto& tool : tools) {
    out += "  <tool server=\"";
    out += tool.server;
    out += "\">\n    <name>";
    out += tool.name;
    out += "</name>\n";
    if (tool.description) {
      out += "    <description>";
      out += *tool.description;
      out += "</description>\n";
    }
    out += "  </tool>\n";
  }
  // Closes the tag opened by kMcpHead, so it has to follow the last tool entry.
  out += kWorkflowA;
  out += "**常用工具调用格式**：\n";
  out += kFence;
  out += "__TOOL_CALL__:browser_navigate:";
  out += prompt_examples::kRailwayHomeArgs;
  // The leading line feed ends the browser_navigate line, whose arguments were appended just
  // before.
  out += "\n"
         "__TOOL_CALL__:browser_snapshot:{}\n"
         "__TOOL_CALL__:browser_click:{\"ref\": \"e5\", \"element\": \"查询按钮\"}\n"
         "__TOOL_CALL__:browser_type:{\"ref\": \"e3\", \"element\": \"出发地输入框\", \"text\": \"杭州\"}\n"
         "__TOOL_CALL__:browser_press_key:{\"key\": \"PageDown\"}\n"
         "__TOOL_CALL__:browser_wait_for:{\"text\": \"查询结果\"}\n"
         "__TOOL_CALL__:browser_take_screenshot:{\"fullPage\": true}\n";
  out += kFence;
  out += "\n"
         "**12306 购票示例流程**：\n"
         "1. browser_navigate 打开 12306\n"
         "2. browser_snapshot 获取页面元素\n"
         "3. 从 snapshot 找到出发地输入框的 ref，browser_type 输入城市\n"
         "4. 从 snapshot 找到目的地输入框的 ref，browser_type 输入城市\n"
         "5. 从 snapshot 找到日期选择器，browser_click 选择日期\n"
         "6. browser_click 点击查询按钮\n"
         "7. browser_wait_for 等待结果加载\n"
         "8. browser_snapshot 获取车次列表\n"
         "9. 如果列表太长，browser_press_key PageDown 滚动查看更多\n\n"
         "### 高级技巧：多步操作合并（推荐！）\n\n"
         "为了提高效率，你可以使用 `browser_run_code` 在一次调用中完成多个操作：\n\n";
  out += kFence;
  out += "__TOOL_CALL__:browser_run_code:";
  out += prompt_examples::kRailwayRunCodeArgs;
  out += "\n";
  out += kFence;
  out += "\n";
  out += kWorkflowB;
}

// rows is null when the client has no database; the skills are then listed without their accounts.
void append_skills(std::string& out, const AiClient& c, const PromptRows* rows) {
  out += kSkillsHead;
  for (const auto& skill : c.skills) {
    out += "  <skill>\n    <name>";
    out += skill.name;
    out += "</name>\n    <description>";
    out += skill.description;
    out += "</description>\n";
    if (skill.category) {
      out += "    <category>";
      out += *skill.category;
      out += "</category>\n";
    }
    // Empty instructions are treated like absent ones, so no empty block is written.
    if (skill.instructions && !skill.instructions->empty()) {
      out += "    <instructions>\n";
      out += *skill.instructions;
      out += "\n    </instructions>\n";
    }
    // If the account can't be found, only this block is left out and the skill itself is still
    // listed. The status is written as stored, without the filter that append_accounts applies.
    if (skill.linked_account_id && c.db && rows) {
      if (auto account = linked_account(*c.db, *rows, *skill.linked_account_id)) {
        const auto& a = *account;
        out += "    <linked_account>\n      <account_name>";
        out += a.name;
        out += "</account_name>\n      <website_url>";
        out += a.website_url;
        out += "</website_url>\n      <status>";
        out += a.status;
        out += "</status>\n"
               "      <note>此技能已关联托管账号，使用 browser_navigate 访问该网站时系统会自动注入登录态（Cookie），无需手动登录。</note>\n"
               "    </linked_account>\n";
      }
    }
    out += "  </skill>\n";
  }
  out += kSkillsTail;
}

void append_unauthorized(std::string& out, const std::vector<std::string>& names) {
  out += kUnauthHead;
  for (const auto& name : names) {
    out += "- **";
    out += name;
    out += "**\n";
  }
  out += kUnauthTail;
}

// Writes nothing at all unless at least one account is authorized. The heading waits for the first
// such account, so a list holding only other states leaves neither an open tag nor instructions
// about accounts.
void append_accounts(std::string& out, const PromptRows& rows) {
  const auto& accounts = rows.accounts;
  if (!accounts) return;
  bool any = false;
  for (const auto& a : *accounts) {
    // An exact, case-sensitive match; every other status is passed over.
    if (a.status != "authorized") continue;
    if (!any) out += kAccountsHead;
    any = true;
    out += "  <account>\n    <id>";
    out += std::to_string(a.id);
    out += "</id>\n    <name>";
    out += a.name;
    out += "</name>\n    <website_url>";
    out += a.website_url;
    out += "</website_url>\n  </account>\n";
  }
  if (!any) return;
  out += kAccountsMid;
  out += "**12306 订票记录查询示例**：\n";
  out += kFence;
  out += "// 1. 打开12306并自动恢复登录态\n"
         "__TOOL_CALL__:browser_navigate:";
  out += prompt_examples::kRailwayOrdersArgs;
  out += "\n\n"
         "// 2. 等待页面加载\n"
         "__TOOL_CALL__:browser_wait_for:{\"text\": \"订单\"}\n\n"
         "// 3. 获取页面快照，找到日期选择器\n"
         "__TOOL_CALL__:browser_snapshot:{}\n\n"
         "// 4. 选择查询时间范围（如1月份）\n"
         "// 根据snapshot返回的ref进行操作\n";
  out += kFence;
  out += "\n";
  out += kAccountsTail;
}

void append_user_info(std::string& out, const PromptRows& rows) {
  std::vector<std::string> lines;
  const auto& email = rows.owner_email;
  if (email && !email->empty()) lines.push_back("- **邮箱地址**: " + *email);
  // The heading is written only when there is a line to put under it; an absent and an empty
  // address both end here.
  if (lines.empty()) return;
  out += "## 用户信息\n\n"
         "以下是用户在设置中配置的个人信息，**直接使用即可，不需要再向用户询问**：\n\n";
  for (const auto& line : lines) {
    out += line;
    out += "\n";
  }
  out += "\n";
}

}  // namespace

namespace {

// Tries the documents directory, then the home directory, then a generic phrase, so the prompt
// always has something to show. File names on Linux may hold bytes that are not valid UTF-8, hence
// the cleaning before the text joins the prompt.
std::string read_documents_dir_text() {
  if (auto docs = core::documents_dir()) return core::utf8_sanitize(docs->string());
  if (auto home = core::home_dir()) return core::utf8_sanitize(home->string());
  return "用户目录";
}

// What the documents directory is read from: the home and the user-dirs
// file's place, identity and time of change (zero when it is absent).
struct DocumentsDirInputs {
  std::string home, file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t changed_ns = 0;
  // The defaulted comparison covers every member, so a field added later takes part without
  // further change.
  bool operator==(const DocumentsDirInputs&) const = default;
};

DocumentsDirInputs documents_dir_inputs() {
  DocumentsDirInputs in;
  const auto home = core::home_dir();
  in.home = home ? home->string() : "";
  in.file = core::user_dirs_file(in.home).string();
  struct stat st {};
  // A failed stat leaves the four fields at zero, so a file that appears or vanishes changes the
  // record just as an edit does.
  if (::stat(in.file.c_str(), &st) == 0) {
    in.dev = st.st_dev;
    in.ino = st.st_ino;
    in.size = st.st_size;
    // Seconds are widened before the multiplication, and nanoseconds are added so that two writes
    // within one second can differ: 5 s and 250 ns give 5000000250.
    in.changed_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return in;
}

}  // namespace

std::string documents_dir_text() {
  // Every request's prompt and tool list show it: the file is read again
  // only when it or the variables that find it have changed.
  static std::mutex mutex;
  static std::optional<std::pair<DocumentsDirInputs, std::string>> kept;
  // Taken before the text is read. If the file changes in between, the new text is stored under
  // the old record, the next call sees a difference and reads again. In the other order, old text
  // could be kept under the new record.
  DocumentsDirInputs inputs = documents_dir_inputs();
  {
    std::lock_guard lock(mutex);
    // The returned string is copied while the lock is still held, so another thread can't replace
    // kept halfway through.
    if (kept && kept->first == inputs) return kept->second;
  }
  // Read without the lock, so a slow file system does not block other callers. Two threads may
  // both read; the later one's result is what stays.
  std::string text = read_documents_dir_text();
  std::lock_guard lock(mutex);
  kept.emplace(std::move(inputs), text);
  return text;
}

// Minimal returns the configured prompt untouched and Chat adds only a few rules. The other levels
// get the tool sections, and Full turns on both the search and the browser parts. Sections whose
// list is empty are skipped here, so append_mcp, append_skills and append_unauthorized can write
// their headings without checking.
std::string AiClient::build_system_prompt() const {
  using L = PromptLevel;
  const L level = prompt_level;
  std::string out = config.system_prompt;
  if (level == L::Minimal) return out;
  if (level == L::Chat) {
    out += kChatRules;
    return out;
  }
  const bool tool = offers_shell(level);
  const bool search = level == L::Search || level == L::Full;
  const bool browser = level == L::Browser || level == L::Full;

  if (level != L::Search) append_complex_task(out);
  out += kTooling;
  if (tool) {
    append_shell(out);
    append_native_skills(out);
  }
  if (search) {
    // web_search is described only when a key is there to run it; web_fetch is described either
    // way.
    if (has_search_key(*this)) append_search(out);
    append_fetch(out);
  }
  if (tool) out += kApps;
  // Fetched once and held to the end of the function, so the skills, accounts and user sections
  // all work from the same rows. Without a database the pointer is null and the parts that need
  // rows drop out.
  const std::shared_ptr<const PromptRows> rows = db ? prompt_rows(*db) : nullptr;
  if (browser) {
    if (!mcp_tools.empty()) append_mcp(out, mcp_tools);
    if (!skills.empty()) append_skills(out, *this, rows.get());
    if (!unauthorized_skills.empty()) append_unauthorized(out, unauthorized_skills);
    if (rows) append_accounts(out, *rows);
  }
  // Outside the browser branch: each level that gets this far is told the user's details.
  if (rows) append_user_info(out, *rows);
  out += kClosing;
  return out;
}

}  // namespace ai
