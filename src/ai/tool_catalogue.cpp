/*
 * Builds the list of tool definitions for one client. AiClient::get_tool_definitions derives two
 * switches from the client, gets the matching built-in list from builtin_for and adds one text per
 * MCP tool. builtin_for looks in a small table guarded by a mutex and calls make_builtin on a
 * miss. make_builtin copies entries out of the set that fixed() holds and writes just the shell
 * entry anew. The helpers schema and tool give the built-in entries their common JSON shape.
 */
#include <nlohmann/json.hpp>

#include <mutex>

#include "ai/client.h"
#include "ai/diag.h"
#include "ai/prompt.h"

// The tools offered to OpenAI-style endpoints. The built-in list (with its
// text) is made once for each set of settings it depends on: the search key,
// the scheduling switch and the documents directory the shell entry names,
// which is looked up again for every call. Every MCP tool's entry is
// written once per tool and shared.
namespace ai {

namespace {

using detail::diag;
using core::Json;

// One parameter of a built-in tool. The pointers are borrowed: the texts must live until schema
// returns, which copies them into JSON.
struct Param {
  const char* name;
  const char* type;
  bool required;
  const char* description;
};

// Turns the parameter list into a JSON object schema, naming the mandatory ones a second time
// under "required". For web_search the properties are query and count, while "required" holds just
// ["query"]. When enumerated is given, enum_param must be given too, because the comparison reads
// it as a string.
Json schema(std::initializer_list<Param> params, const Json* enumerated = nullptr,
            const char* enum_param = nullptr) {
  // Both start as typed empty values, since a default Json is null: a tool whose parameters are
  // all optional must still show [] under "required".
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& p : params) {
    Json prop = {{"type", p.type}, {"description", p.description}};
    // The string_view makes this a comparison of texts; two bare const char pointers would be
    // compared by address.
    if (enumerated && std::string_view(p.name) == enum_param) prop["enum"] = *enumerated;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The same shape as schema builds, for tools without parameters. It also stands in for the schema
// of an MCP tool that brings none.
Json empty_schema() { return {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}; }

// Wraps one tool in the function envelope. The nlohmann library reads a brace list of pairs that
// each start with a string as an object, so the extra braces around name, description and
// parameters matter.
Json tool(std::string_view name, std::string_view description, Json parameters) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// The entries that depend on no setting. web_search and the schedule group sit apart because
// make_builtin may leave them out. The array sizes must match the slots filled in fixed(): a slot
// left unfilled would enter the list as a JSON null.
struct Fixed {
  Json web_search, web_fetch, send_email;
  Json schedule[4];
  Json apps[6];
};

// The static initialiser runs on the first call, and C++ makes concurrent first callers wait for
// it. Later calls just return the reference, so callers copy entries and cannot change them.
const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed x;
    x.web_search = tool("web_search",
                        "在互联网上搜索最新信息。优先级最高的信息获取工具。用于：1) 股票价格和财经新闻 2) 实时新闻和事件 "
                        "3) 产品信息和评价 4) 技术文档和教程 5) 任何需要网络数据的问题。不要用 curl 调用 API，直接使用此工具搜索。",
                        schema({{"query", "string", true,
                                 "搜索关键词，例如: '东方电子 股价 最新', '苹果公司新闻', 'Python 3.12 新特性'"},
                                {"count", "integer", false, "返回结果数量，默认5条，最多10条"}}));
    // A named string, because Param keeps a bare pointer: the text has to outlive the schema call
    // below.
    const std::string url_description =
        "要访问的完整URL，例如: '" + std::string(prompt_examples::kFetchUrlExample) + "'";
    x.web_fetch = tool("web_fetch",
                       "访问指定URL获取网页内容。当需要获取特定网页的详细数据时使用。典型场景：1) 用户指定要访问的网站 "
                       "2) 搜索后需要深入某个结果页面 3) 获取API数据 4) 抓取特定页面的表格、列表等结构化数据。"
                       "返回网页的文本内容（已去除HTML标签）。",
                       schema({{"url", "string", true, url_description.c_str()}}));
    // Three plain strings in braces become a JSON array, not an object. It is attached to
    // task_type alone, limiting that parameter to these values.
    const Json task_types = {"once", "interval", "cron"};
    x.schedule[0] = tool(
        "schedule_task",
        "创建定时任务，让 AI 在指定时间自动执行任务。支持一次性任务和周期性任务。用于：1) 定时提醒 2) 每日/每周重复任务 "
        "3) 延迟执行的任务 4) 定时数据采集或报告",
        schema({{"name", "string", true, "任务名称，简短描述任务内容"},
                {"task_type", "string", true, "任务类型：once=一次性任务，interval=间隔重复，cron=周期性任务"},
                {"schedule", "string", true,
                 "执行时间。once: ISO时间如'2024-01-20 10:00'；interval: 间隔如'30m'(分钟),'1h'(小时),'1d'(天)；"
                 "cron: 简单表达式如'every day at 9:00','every hour'"},
                {"prompt", "string", true, "任务执行时的 AI 提示词，描述要执行什么操作"}},
               &task_types, "task_type"));
    x.schedule[1] = tool("list_scheduled_tasks", "列出所有定时任务，包括任务名称、类型、执行时间、状态和上次执行结果",
                         empty_schema());
    x.schedule[2] = tool("delete_scheduled_task", "删除指定的定时任务。需要先用 list_scheduled_tasks 查看任务列表获取任务 ID",
                         schema({{"id", "integer", true, "要删除的任务 ID"}}));
    x.schedule[3] = tool("toggle_scheduled_task",
                         "启用或禁用指定的定时任务。需要先用 list_scheduled_tasks 查看任务列表获取任务 ID",
                         schema({{"id", "integer", true, "要切换状态的任务 ID"},
                                 {"enabled", "boolean", true, "true=启用，false=禁用"}}));
    x.send_email = tool("send_email", "发送邮件给指定收件人。需要用户配置了邮箱授权码才能使用。",
                        schema({{"to", "string", true, "收件人邮箱地址"},
                                {"subject", "string", true, "邮件主题"},
                                {"body", "string", true, "邮件正文内容"}}));
    x.apps[0] = tool("app_list", "列出支持的本地桌面应用及其运行状态", empty_schema());
    x.apps[1] = tool("app_activate", "激活或启动本地桌面应用（将其带到前台）",
                     schema({{"app_name", "string", true, "应用名称，如：Notes、Finder、计算器"}}));
    x.apps[2] = tool("app_screenshot", "截取目标应用窗口的截图，返回窗口尺寸、全局位置信息和截图base64数据",
                     schema({{"app_name", "string", true, "要截图的应用名称"}}));
    x.apps[3] = tool("app_click", "在屏幕绝对坐标处模拟鼠标左键点击",
                     schema({{"x", "integer", true, "屏幕全局 x 坐标"}, {"y", "integer", true, "屏幕全局 y 坐标"}}));
    x.apps[4] = tool("app_type", "模拟键盘输入文本到当前焦点窗口。可指定 app_name 确保输入到正确的应用",
                     schema({{"app_name", "string", false, "目标应用名称，输入将发送到此应用（可选，强烈建议指定）"},
                             {"text", "string", true, "要输入的文本内容"}}));
    x.apps[5] = tool("app_key",
                     "模拟键盘按键或组合键。会先激活指定的应用窗口，确保按键发送到正确目标。支持 F1-F12、Enter、Escape "
                     "等单键和 ctrl+t、alt+z 等组合键",
                     schema({{"app_name", "string", true, "目标应用名称，按键将发送到此应用（如 同花顺、微信）"},
                             {"key", "string", true,
                              "按键名称。单键如 f3/f5/f10/enter/escape/tab/space/up/down/left/right/backspace/delete。"
                              "组合键如 ctrl+t/alt+z/cmd+c/ctrl+shift+a"}}));
    return x;
  }();
  return f;
}

// An MCP tool's entry as text.
std::shared_ptr<const std::string> mcp_definition(const McpToolInfo& mcp) {
  const Json entry = {{"type", "function"},
                      {"function",
                       {{"name", mcp.name},
                        {"description", mcp.description ? *mcp.description : "MCP tool: " + mcp.name},
                        {"parameters", mcp.input_schema ? *mcp.input_schema : empty_schema()}}}};
  return std::make_shared<const std::string>(core::dump_compact(entry));
}

}  // namespace

// The definition is written last because it is made from the finished fields. Anyone who later
// changes the name, description or schema must renew it too, as get_tool_definitions prefers the
// stored text to the fields.
McpToolInfo mcp_tool_info(std::string server, std::string name, std::optional<std::string> description,
                          std::optional<core::Json> input_schema) {
  McpToolInfo info{std::move(server), std::move(name), std::move(description), std::move(input_schema), nullptr};
  info.definition = mcp_definition(info);
  return info;
}

namespace {

// The built-in entries for one set of the settings they depend on.
std::shared_ptr<const BuiltinTools> make_builtin(const std::string& documents, bool search, bool schedule) {
  // The order of the pushes is the order of the list. With both switches on it has 1 + 1 + 1 + 4 +
  // 1 + 6 = 14 entries, with both off 9.
  const Fixed& f = fixed();
  Json list = Json::array();
  list.push_back(tool("execute_shell",
                      "执行 Shell 命令来获取系统信息或执行操作。用于查询文件、目录、系统状态等。用户的文档目录是 " + documents,
                      schema({{"command", "string", true,
                               "要执行的 shell 命令，例如: ls -la /path, find /path -name \"*.java\", cat /path/file"}})));
  if (search) list.push_back(f.web_search);
  list.push_back(f.web_fetch);
  if (schedule) {
    for (const Json& t : f.schedule) list.push_back(t);
  }
  list.push_back(f.send_email);
  for (const Json& t : f.apps) list.push_back(t);
  return builtin_tools(std::move(list));
}

// The lists made so far, by their settings; only the documents directory
// varies, and it seldom changes, so the last one's lists are all kept.
std::shared_ptr<const BuiltinTools> builtin_for(bool search, bool schedule) {
  // Guards documents and kept together. What holds between calls: each list in kept was made for
  // the directory in documents.
  static std::mutex mutex;
  static std::string documents;
  // Indexed by the two switches, false as 0 and true as 1, so kept[1][0] is the list with search
  // but without scheduling.
  static std::shared_ptr<const BuiltinTools> kept[2][2];
  std::string now = documents_dir_text();
  {
    std::lock_guard lock(mutex);
    // The null check also covers the start, when no slot has been filled yet.
    if (now == documents && kept[search][schedule]) return kept[search][schedule];
  }
  // Built outside the lock so that other callers need not wait. Two threads may then make the same
  // list; the later one replaces the earlier in the table, and each caller still holds a complete
  // list.
  auto made = make_builtin(now, search, schedule);
  std::lock_guard lock(mutex);
  // Compared again because another thread may have changed the directory while the lock was free.
  // On a change all four slots are emptied, as their shell entries name the other directory; lists
  // already handed out live on through their shared pointers.
  if (now != documents) {
    documents = std::move(now);
    for (auto& row : kept) row[0] = row[1] = nullptr;
  }
  kept[search][schedule] = made;
  return made;
}

}  // namespace

ToolDefinitions AiClient::get_tool_definitions() const {
  // An absent key and an empty one both leave web_search out.
  const bool has_key = search_api_key && !search_api_key->empty();
  // Scheduling needs the permission and a storage handle as well.
  const bool schedule = allow_ai_schedule && db;
  ToolDefinitions out;
  out.builtin = builtin_for(has_key, schedule);
  diag(std::string("get_tool_definitions: has_brave_key=") + (has_key ? "true" : "false"));
  if (has_key) {
    diag("Added web_search tool to definitions");
  } else {
    diag("WARNING: web_search tool NOT added (no API key)");
  }
  diag("Added web_fetch tool to definitions");
  if (schedule) diag("Added scheduled task management tools (schedule/list/delete/toggle)");
  diag("Added send_email tool to definitions");
  // These messages are fixed texts, not taken from the list, so a change to make_builtin or to the
  // six apps entries has to be repeated here.
  diag("Added 6 local app automation tools to definitions");
  out.mcp.reserve(mcp_tools.size());
  // The stored text is shared, not copied. It is written here just for an McpToolInfo whose
  // definition is still null.
  for (const auto& mcp : mcp_tools) out.mcp.push_back(mcp.definition ? mcp.definition : mcp_definition(mcp));
  if (!mcp_tools.empty()) diag("Added " + std::to_string(mcp_tools.size()) + " MCP tools to definitions");
  diag("Total tools: " + std::to_string(out.size()));
  return out;
}

}  // namespace ai
