// The built-in skill market: categories, the MCP servers templates depend
// on, and the templates themselves with their guides for the agent.

export interface EnvVarSpec {
  name: string;
  description: string;
  required: boolean;
}

export interface McpDependency {
  name: string;
  description: string;
  command: string;
  args: string | string[];
  postInstall?: string;
  envVars?: EnvVarSpec[];
}

export interface SkillTemplate {
  name: string;
  description: string;
  category: string;
  emoji: string;
  requiresApiKey: boolean;
  apiKeyName?: string;
  requiresHostedAccount: boolean;
  hostedAccountUrl?: string;
  isInternal: boolean;
  envVars: EnvVarSpec[];
  mcpDependencies: McpDependency[];
  instructions: string;
}

export interface SkillCategory {
  id: string;
  name: string;
  emoji: string;
  description: string;
}

export const skillCategories: SkillCategory[] = [
  { id: "daily", name: "日常生活", emoji: "🏠", description: "日常使用的基础功能" },
  { id: "shopping", name: "购物物流", emoji: "📦", description: "淘宝、京东购物与物流查询" },
  { id: "travel", name: "出行服务", emoji: "🚄", description: "火车票、机票查询和预订" },
  { id: "office", name: "办公效率", emoji: "💼", description: "文档处理、邮件撰写" },
  { id: "creative", name: "内容创作", emoji: "🎨", description: "图片生成、文案写作" },
  { id: "social", name: "社交媒体", emoji: "📱", description: "小红书、社交平台自动化" },
  { id: "finance", name: "金融理财", emoji: "💹", description: "股票行情、基金投资、加密货币" },
  { id: "developer", name: "开发者工具", emoji: "🔧", description: "GitHub、编程相关" },
];

const PLAYWRIGHT_DESC = "Playwright MCP 服务器 - 提供浏览器自动化能力";
const P1: McpDependency = {
  name: "playwright", description: PLAYWRIGHT_DESC, command: "npx", args: "@playwright/mcp@latest",
  postInstall: "npx playwright install chromium",
};
const P2: McpDependency = {
  name: "playwright", description: PLAYWRIGHT_DESC, command: "npx", args: "-y @anthropic-ai/mcp-playwright@latest",
};
const G1: McpDependency = {
  name: "Git 操作", description: "Git MCP 服务器 - 提供本地 Git 仓库操作能力", command: "npx",
  args: "-y @modelcontextprotocol/server-git",
};
const G2: McpDependency = {
  name: "GitHub", description: "GitHub MCP 服务器 - 提供 Issue、PR 等远程仓库管理", command: "npx",
  args: "-y @modelcontextprotocol/server-github",
  envVars: [{ name: "GITHUB_PERSONAL_ACCESS_TOKEN", description: "GitHub 个人访问令牌", required: false }],
};

// What a browser guide is made of: the pages to open and the steps of the
// usual tasks on one platform.
interface Guide {
  site: string;
  url: string;
  login: boolean;
  pages: [string, string][];
  tasks: [string, string[]][];
  notes?: string[];
}

function browserGuide(g: Guide): string {
  const out: string[] = [
    `# ${g.site}操作指南`,
    "",
    `通过 playwright MCP 服务器的浏览器工具操作${g.site}：browser_navigate 打开页面，browser_snapshot 读取页面结构，` +
      "browser_click / browser_type 按快照中的元素引用点击和输入，browser_wait_for 等待内容出现。",
    "",
  ];
  if (g.login) {
    out.push("## 登录", "",
      "- 关联托管账号后，打开首页时会自动恢复登录状态。",
      "- 若页面仍显示登录框或二维码，不要尝试输入密码，请提示用户到「🔐 账号托管」页面重新授权。", "");
  }
  out.push("## 常用页面", "");
  for (const [title, url] of g.pages) out.push(`- ${title}：${url}`);
  out.push("", "## 常见任务", "");
  for (const [title, steps] of g.tasks) {
    out.push(`### ${title}`, "");
    steps.forEach((s, i) => out.push(`${i + 1}. ${s}`));
    out.push("");
  }
  out.push("## 注意事项", "",
    "- 每一步操作前先用 browser_snapshot 确认页面，按元素文字或引用定位，不要猜测坐标。",
    "- 发布、下单、支付、删除、修改配置等不可撤销的操作，执行前先向用户复述内容并确认。",
    "- 回答时给出关键信息的摘要和来源页面地址，不要整页粘贴。");
  for (const n of g.notes ?? []) out.push(`- ${n}`);
  return out.join("\n");
}

interface Entry {
  name: string;
  category: string;
  emoji: string;
  description: string;
  deps: McpDependency[];
  url?: string;
  internal?: boolean;
  envVars?: EnvVarSpec[];
  instructions: string;
}

// A platform skill's guide; its home page is also the hosted account's address.
function platform(name: string, category: string, emoji: string, description: string, deps: McpDependency[],
  g: Omit<Guide, "login">): Entry {
  return { name, category, emoji, description, deps, url: g.url, instructions: browserGuide({ ...g, login: true }) };
}

const publishTask = (where: string): [string, string[]] => ["发布文章", [
  `打开${where}，等待编辑器加载完成。`,
  "在标题框输入标题，在正文编辑区输入或粘贴用户提供的正文（Markdown 编辑器可直接粘贴 Markdown）。",
  "按需填写标签、分类和封面，把最终内容复述给用户确认。",
  "用户确认后点击「发布」，再用 browser_snapshot 确认出现发布成功的提示，返回文章链接。",
]];

const searchTask = (box: string): [string, string[]] => ["搜索内容", [
  `在页面顶部的${box}输入关键词并回车。`,
  "用 browser_snapshot 读取结果列表，记录标题、作者、时间和链接。",
  "需要详情时逐个打开结果页阅读，再汇总给用户。",
]];

const EMAIL_GUIDE = `# 邮件发送指南

使用 send_email 工具发送邮件。发件人邮箱和授权码来自本技能的环境变量 EMAIL_ADDRESS 和 EMAIL_PASSWORD。

## 支持的邮箱

| 邮箱 | SMTP 服务器 | 端口 |
|---|---|---|
| QQ 邮箱 | smtp.qq.com | 465 (SSL) |
| 163 邮箱 | smtp.163.com | 465 (SSL) |
| 126 邮箱 | smtp.126.com | 465 (SSL) |
| Gmail | smtp.gmail.com | 465 (SSL) |
| Outlook | smtp.office365.com | 587 (STARTTLS) |

## 获取授权码

- QQ 邮箱：网页版「设置 → 账户 → POP3/IMAP/SMTP 服务」，开启 SMTP 后按提示发短信获取授权码。
- 163 / 126 邮箱：「设置 → POP3/SMTP/IMAP」，开启 SMTP 服务后设置客户端授权码。
- Gmail：开启两步验证后，在 Google 账号「安全性 → 应用专用密码」中生成。
- Outlook：开启两步验证后，在微软账号「安全 → 高级安全选项 → 应用密码」中生成。

授权码不是登录密码。未配置时，请提示用户在技能配置中填写 EMAIL_ADDRESS 和 EMAIL_PASSWORD。

## 发送步骤

1. 确认收件人、主题和正文；收件人不明确时先询问。
2. 把邮件内容复述给用户确认后再发送。
3. 发送后报告结果；失败时说明原因（授权码错误、SMTP 未开启、网络问题）。`;

const SERVER_GUIDE = `# 服务器远程管理指南

通过 shell 工具执行 ssh 命令管理远程服务器。

## 连接

- 密钥登录：\`ssh -o StrictHostKeyChecking=accept-new user@host '命令'\`
- 密码登录：\`sshpass -p '密码' ssh -o StrictHostKeyChecking=accept-new user@host '命令'\`（需本机已安装 sshpass）
- 指定端口：加 \`-p 端口\`；复制文件用 \`scp\`，密码登录同样在前面加 sshpass。
- 每次只执行一条明确的命令，远程命令用单引号括起来。

## Linux 常用命令

- 系统概况：\`uptime\`、\`free -h\`、\`df -h\`、\`top -bn1 | head -20\`
- 进程：\`ps aux --sort=-%cpu | head\`，结束进程前先确认 PID 和用途
- 服务：\`systemctl status 服务名\`、\`journalctl -u 服务名 -n 100 --no-pager\`
- 磁盘清理：\`du -sh /var/log/* | sort -h\`，先列出再删除
- 安全：\`last -n 20\`、\`ss -tlnp\`、查看 /var/log/auth.log 中的失败登录

## Windows Server

- 服务器启用 OpenSSH 后可用同样方式连接，命令使用 PowerShell：\`powershell -Command "Get-Process | Sort-Object CPU -Descending | Select-Object -First 10"\`
- 磁盘：\`Get-PSDrive -PSProvider FileSystem\`；服务：\`Get-Service 名称\`

## 注意事项

- 重启、删除、修改配置、停止服务等操作执行前必须向用户确认。
- 不要在回复中显示密码；连接信息不明确时先询问用户。`;

const GIT_GUIDE = `# Git 与 GitHub 操作指南

本地仓库使用 "Git 操作" MCP 服务器的工具，远程仓库使用 "GitHub" MCP 服务器的工具（需要配置 GITHUB_PERSONAL_ACCESS_TOKEN）。

## 本地仓库

1. 先用 git_status 查看当前分支和改动，再用 git_diff 查看具体内容。
2. 提交：git_add 选定文件，git_commit 写清楚改动的提交说明。
3. 分支：git_create_branch 新建，git_checkout 切换，git_log 查看历史。
4. 合并前确认目标分支和冲突情况，冲突需要用户决定时先说明。

## GitHub

- Issue：列出、搜索、创建 Issue，创建前复述标题和内容给用户确认。
- PR：查看 PR 列表、改动文件和评论；创建 PR 时写明源分支、目标分支和说明。
- 仓库：搜索仓库、读取文件内容、查看提交记录。

## 注意事项

- 推送、强制操作、删除分支、合并 PR 前必须向用户确认。
- 仓库路径不明确时先询问用户。`;

const ENTRIES: Entry[] = [
  {
    name: "邮箱管理", category: "办公效率", emoji: "✉️", description: "邮件管理：发送邮件、设置发件人、使用授权码鉴权",
    deps: [], instructions: EMAIL_GUIDE,
    envVars: [
      { name: "EMAIL_ADDRESS", description: "发件人邮箱地址", required: true },
      { name: "EMAIL_PASSWORD", description: "邮箱授权码（不是登录密码）", required: true },
    ],
  },
  platform("京东助手", "购物物流", "🛒", "京东购物助手：商品搜索、价格监控、订单追踪、物流查询", [P1], {
    site: "京东", url: "https://www.jd.com",
    pages: [["首页", "https://www.jd.com"], ["搜索", "https://search.jd.com/Search?keyword=关键词"],
      ["我的订单", "https://order.jd.com/center/list.action"], ["购物车", "https://cart.jd.com"]],
    tasks: [searchTask("搜索框"),
      ["价格监控", ["打开商品详情页，读取当前价格、促销和优惠券信息。", "记录价格和时间，与用户给出的目标价比较后报告。"]],
      ["订单与物流", ["打开「我的订单」，找到对应订单。", "点击「订单详情」或「查看物流」，汇总物流节点和预计送达时间。"]]],
  }),
  {
    name: "火车票助手", category: "出行服务", emoji: "🚄", description: "12306火车票：查询余票、时刻表、订单管理", deps: [P1],
    instructions: browserGuide({
      site: "12306", url: "https://www.12306.cn", login: false,
      pages: [["首页", "https://www.12306.cn/index/"], ["车票查询", "https://kyfw.12306.cn/otn/leftTicket/init"],
        ["订单", "https://kyfw.12306.cn/otn/view/train_order.html"]],
      tasks: [
        ["查询余票", ["打开车票查询页，填写出发地、目的地和日期（城市从下拉提示中选择）。", "点击「查询」，读取车次、发到时间、历时和各席别余票。", "按用户要求（时间段、车型）筛选后列表回复。"]],
        ["时刻表", ["在查询结果中点击车次号，读取经停站和到发时间。"]],
        ["订单管理", ["订单页面需要登录；未登录时请用户自行登录后再继续。", "读取未完成订单和已购车票信息，改签、退票前向用户确认。"]]],
      notes: ["购票和支付必须由用户本人完成，助手只负责查询和填写。"],
    }),
  },
  platform("飞书助手", "办公效率", "🐦", "飞书协作：消息沟通、日历日程、云文档、知识库、邮箱、任务管理", [P2], {
    site: "飞书", url: "https://www.feishu.cn",
    pages: [["消息", "https://www.feishu.cn/messenger/"], ["日历", "https://www.feishu.cn/calendar/"],
      ["云文档", "https://www.feishu.cn/drive/home/"], ["知识库", "https://www.feishu.cn/wiki/"]],
    tasks: [
      ["发送消息", ["打开消息页，在左侧搜索联系人或群组。", "在输入框输入消息，确认后按回车发送。"]],
      ["日程", ["打开日历，读取指定日期的日程。", "新建日程时填写标题、时间和参与人，确认后保存。"]],
      ["云文档", ["在云文档中搜索文档标题，打开后读取内容。", "新建文档时选择「新建 → 文档」，输入标题和正文。"]]],
  }),
  {
    name: "浏览器自动化", category: "开发者工具", emoji: "🌐", description: "浏览器操作：自动化网页操作、截图、表单填写",
    deps: [P1], internal: true,
    instructions: browserGuide({
      site: "网页", url: "", login: false,
      pages: [["任意网址", "由用户提供，使用完整的 https:// 地址"]],
      tasks: [
        ["打开并读取网页", ["browser_navigate 打开地址。", "browser_snapshot 读取页面文字和结构，提取用户需要的内容。"]],
        ["填写表单", ["从快照中找到各输入框，browser_type 逐项填写。", "提交前把填写内容复述给用户确认，再点击提交按钮。"]],
        ["截图", ["页面加载完成后调用 browser_take_screenshot，说明截图内容。"]]],
    }),
  },
  { name: "Git操作助手", category: "开发者工具", emoji: "📦", description: "Git版本控制：提交、分支、合并、Issue、PR管理",
    deps: [G1, G2], instructions: GIT_GUIDE },
  platform("抖音助手", "社交媒体", "🎵", "抖音网页版：搜索视频、浏览推荐、点赞收藏、发布内容", [P2], {
    site: "抖音网页版", url: "https://www.douyin.com",
    pages: [["推荐", "https://www.douyin.com"], ["搜索", "https://www.douyin.com/search/关键词"],
      ["创作者中心", "https://creator.douyin.com"]],
    tasks: [searchTask("搜索框"),
      ["点赞收藏", ["打开视频页，在右侧操作栏找到点赞或收藏按钮并点击。", "再次读取快照确认按钮状态已变化。"]],
      ["发布内容", ["打开创作者中心「发布视频」，上传用户指定的文件。", "填写标题和话题，确认后发布。"]]],
  }),
  platform("小红书助手", "社交媒体", "📕", "小红书：浏览笔记、搜索内容、发布笔记、管理评论互动", [P1], {
    site: "小红书", url: "https://www.xiaohongshu.com",
    pages: [["发现", "https://www.xiaohongshu.com/explore"], ["创作中心", "https://creator.xiaohongshu.com"]],
    tasks: [searchTask("搜索框"),
      ["发布笔记", ["打开创作中心「发布笔记」，上传图片或视频。", "填写标题（20 字以内）和正文，添加话题标签。", "确认后点击「发布」。"]],
      ["评论互动", ["打开笔记详情，读取评论区。", "回复评论前把回复内容给用户确认。"]]],
  }),
  platform("知乎助手", "社交媒体", "💡", "知乎：搜索问答、阅读文章、回答问题、发布想法、管理收藏", [P1], {
    site: "知乎", url: "https://www.zhihu.com",
    pages: [["首页", "https://www.zhihu.com"], ["搜索", "https://www.zhihu.com/search?q=关键词"],
      ["写文章", "https://zhuanlan.zhihu.com/write"], ["我的收藏", "https://www.zhihu.com/collections/mine"]],
    tasks: [searchTask("搜索框"),
      ["回答问题", ["打开问题页，点击「写回答」。", "在编辑器中输入回答内容，确认后点击「发布回答」。"]],
      publishTask("写文章页")],
  }),
  platform("CSDN助手", "社交媒体", "💻", "CSDN：搜索技术文章、发布博客、管理代码片段、社区互动", [P1], {
    site: "CSDN", url: "https://www.csdn.net",
    pages: [["首页", "https://www.csdn.net"], ["搜索", "https://so.csdn.net/so/search?q=关键词"],
      ["写博客", "https://mp.csdn.net/mp_blog/creation/editor"], ["内容管理", "https://mp.csdn.net/mp_blog/manage/article"]],
    tasks: [searchTask("搜索框"), publishTask("写博客页（Markdown 编辑器）")],
  }),
  platform("开源中国助手", "社交媒体", "🐧", "开源中国：搜索开源项目、发布博客、社区问答、动弹互动", [P1], {
    site: "开源中国", url: "https://www.oschina.net",
    pages: [["首页", "https://www.oschina.net"], ["开源项目", "https://www.oschina.net/project"],
      ["问答", "https://www.oschina.net/question"]],
    tasks: [searchTask("搜索框"), publishTask("个人空间的「写博客」页面"),
      ["动弹", ["打开动弹页面，在输入框输入内容。", "确认后点击「发布」。"]]],
  }),
  platform("掘金助手", "社交媒体", "⛏️", "掘金：搜索技术文章、发布博客、沸点互动、收藏管理", [P1], {
    site: "掘金", url: "https://juejin.cn",
    pages: [["首页", "https://juejin.cn"], ["搜索", "https://juejin.cn/search?query=关键词"],
      ["写文章", "https://juejin.cn/editor/drafts/new"], ["沸点", "https://juejin.cn/pins"]],
    tasks: [searchTask("搜索框"), publishTask("写文章页（Markdown 编辑器，发布时需选择分类和标签）"),
      ["沸点互动", ["打开沸点页，在输入框输入内容并选择圈子。", "确认后点击「发布」。"]]],
  }),
  platform("博客园助手", "社交媒体", "🌿", "博客园：发布技术博客、阅读文章、管理随笔和文章", [P1], {
    site: "博客园", url: "https://www.cnblogs.com",
    pages: [["首页", "https://www.cnblogs.com"], ["博客后台", "https://i.cnblogs.com"],
      ["新随笔", "https://i.cnblogs.com/posts/edit"]],
    tasks: [publishTask("博客后台的「新随笔」页面"),
      ["管理随笔", ["打开博客后台「随笔」列表。", "按标题找到文章后进行编辑或设置，删除前向用户确认。"]]],
  }),
  platform("思否助手", "社交媒体", "🟢", "SegmentFault思否：技术问答、发布文章、浏览专栏", [P1], {
    site: "SegmentFault 思否", url: "https://segmentfault.com",
    pages: [["首页", "https://segmentfault.com"], ["问答", "https://segmentfault.com/questions"],
      ["写文章", "https://segmentfault.com/write"]],
    tasks: [searchTask("搜索框"), publishTask("写文章页"),
      ["回答问题", ["打开问题页，在底部回答编辑器输入内容。", "确认后提交回答。"]]],
  }),
  platform("InfoQ助手", "社交媒体", "📰", "InfoQ中文：阅读技术资讯、企业实践、架构设计文章", [P1], {
    site: "InfoQ 中文站", url: "https://www.infoq.cn",
    pages: [["首页", "https://www.infoq.cn"], ["资讯", "https://www.infoq.cn/topic/industrynews"],
      ["架构", "https://www.infoq.cn/topic/architecture"]],
    tasks: [searchTask("搜索入口"),
      ["阅读文章", ["打开文章页，读取标题、作者、发布时间和正文。", "按用户要求输出摘要或要点。"]]],
  }),
  platform("头条号助手", "社交媒体", "📱", "今日头条/头条号：发布文章、微头条、查看数据、粉丝管理", [P1], {
    site: "头条号", url: "https://mp.toutiao.com",
    pages: [["头条号后台", "https://mp.toutiao.com"], ["今日头条", "https://www.toutiao.com"]],
    tasks: [publishTask("头条号后台「创作 → 文章」"),
      ["微头条", ["在后台选择「创作 → 微头条」，输入内容并按需添加图片。", "确认后发布。"]],
      ["查看数据", ["打开后台「数据」页面，读取阅读量、粉丝变化等指标并汇总。"]]],
  }),
  platform("百家号助手", "社交媒体", "🔵", "百家号：发布文章、管理内容、查看百度搜索分发数据", [P1], {
    site: "百家号", url: "https://baijiahao.baidu.com",
    pages: [["百家号后台", "https://baijiahao.baidu.com/builder/rc/home"]],
    tasks: [publishTask("后台「发布 → 图文」"),
      ["内容管理", ["打开「内容管理」，按标题或状态筛选文章。", "读取审核状态和推荐量。"]],
      ["分发数据", ["打开「数据中心」，读取搜索分发和推荐数据并汇总。"]]],
  }),
  platform("简书助手", "社交媒体", "📓", "简书：发布文章、管理专题、阅读创作、社区互动", [P1], {
    site: "简书", url: "https://www.jianshu.com",
    pages: [["首页", "https://www.jianshu.com"], ["写文章", "https://www.jianshu.com/writer"]],
    tasks: [searchTask("搜索框"), publishTask("写文章页（先选择文集，再新建文章）"),
      ["专题投稿", ["打开文章页，点击「投稿」选择专题。", "确认后提交。"]]],
  }),
  platform("微博助手", "社交媒体", "🔴", "微博：发布微博、搜索话题、热搜浏览、粉丝互动", [P1], {
    site: "微博", url: "https://weibo.com",
    pages: [["首页", "https://weibo.com"], ["热搜", "https://s.weibo.com/top/summary"],
      ["搜索", "https://s.weibo.com/weibo?q=关键词"]],
    tasks: [
      ["发布微博", ["在首页顶部输入框输入内容，可添加话题（#话题#）和图片。", "确认后点击「发送」。"]],
      ["热搜浏览", ["打开热搜榜，读取排名、话题和热度。"]], searchTask("搜索框")],
  }),
  platform("B站助手", "社交媒体", "📺", "B站/哔哩哔哩：阅读专栏、发布文章、浏览动态、社区互动", [P1], {
    site: "哔哩哔哩", url: "https://www.bilibili.com",
    pages: [["首页", "https://www.bilibili.com"], ["搜索", "https://search.bilibili.com/all?keyword=关键词"],
      ["动态", "https://t.bilibili.com"], ["创作中心", "https://member.bilibili.com/platform/home"]],
    tasks: [searchTask("搜索框"), publishTask("创作中心「专栏投稿」"),
      ["浏览动态", ["打开动态页，读取关注的 UP 主最新动态并汇总。"]]],
  }),
  platform("快手助手", "社交媒体", "🎬", "快手网页版：搜索视频、浏览推荐、点赞互动、发布内容", [P2], {
    site: "快手网页版", url: "https://www.kuaishou.com",
    pages: [["首页", "https://www.kuaishou.com"], ["创作者服务", "https://cp.kuaishou.com"]],
    tasks: [searchTask("搜索框"),
      ["点赞互动", ["打开视频，在操作栏点击点赞或评论。", "评论内容先给用户确认。"]],
      ["发布内容", ["打开创作者服务「发布作品」，上传用户指定的视频。", "填写描述，确认后发布。"]]],
  }),
  platform("公众号助手", "社交媒体", "📢", "微信公众号管理：撰写发布文章、管理素材、查看数据、粉丝互动", [P2], {
    site: "微信公众平台", url: "https://mp.weixin.qq.com",
    pages: [["公众平台", "https://mp.weixin.qq.com"]],
    tasks: [
      ["撰写文章", ["在首页点击「新的创作 → 文章」，在新标签页打开编辑器。", "填写标题、作者和正文，设置封面和摘要。", "保存为草稿；群发前向用户确认。"]],
      ["素材管理", ["打开「内容与互动 → 素材库」，查看或上传图片。"]],
      ["数据与留言", ["打开「数据」查看阅读和用户增长；打开「留言」读取并按用户要求回复。"]]],
    notes: ["扫码登录过期时请用户重新授权。"],
  }),
  platform("钉钉管理助手", "办公效率", "💬", "钉钉管理后台：组织架构、通讯录、应用管理、安全权限、数据统计", [P2], {
    site: "钉钉管理后台", url: "https://oa.dingtalk.com",
    pages: [["管理后台", "https://oa.dingtalk.com"]],
    tasks: [
      ["通讯录", ["打开「通讯录 → 成员管理」，按姓名或部门搜索成员。", "添加或调整成员前确认姓名、手机号和部门。"]],
      ["应用管理", ["打开「工作台 → 应用管理」，查看已启用应用和可见范围。"]],
      ["数据统计", ["打开「数据统计」，读取活跃度和考勤等数据并汇总。"]]],
  }),
  platform("企微管理助手", "办公效率", "🏢", "企业微信管理后台：通讯录、应用管理、客户联系、企业设置", [P2], {
    site: "企业微信管理后台", url: "https://work.weixin.qq.com",
    pages: [["管理后台", "https://work.weixin.qq.com/wework_admin/frame"]],
    tasks: [
      ["通讯录", ["打开「通讯录」，按部门浏览或搜索成员。", "添加、移除成员前向用户确认。"]],
      ["应用管理", ["打开「应用管理」，查看自建和第三方应用及可见范围。"]],
      ["客户联系", ["打开「客户与上下游 → 客户联系」，读取客户统计和群聊信息。"]]],
  }),
  platform("语雀助手", "办公效率", "📚", "语雀知识库：文档编写、知识管理、团队协作、内容发布", [P2], {
    site: "语雀", url: "https://www.yuque.com",
    pages: [["工作台", "https://www.yuque.com/dashboard"]],
    tasks: [searchTask("搜索框"),
      ["编写文档", ["进入目标知识库，点击「新建 → 文档」。", "输入标题和正文（支持 Markdown 快捷输入）。", "确认后点击「发布」。"]],
      ["整理知识库", ["在知识库目录中查看文档结构，按用户要求调整目录前先确认。"]]],
  }),
  platform("有道云笔记助手", "办公效率", "📓", "有道云笔记：笔记管理、Markdown、脑图、流程图、协作表格", [P2], {
    site: "有道云笔记", url: "https://note.youdao.com",
    pages: [["网页版", "https://note.youdao.com/web/"]],
    tasks: [searchTask("搜索框"),
      ["新建笔记", ["点击「新建」，选择笔记、Markdown、脑图或表格。", "输入标题和内容，内容会自动保存，完成后确认已保存。"]],
      ["整理笔记", ["在左侧文件夹中查看笔记，移动或删除前向用户确认。"]]],
  }),
  platform("携程助手", "出行服务", "✈️", "携程旅行：机票、酒店、火车票、旅游度假查询预订", [P2], {
    site: "携程旅行", url: "https://www.ctrip.com",
    pages: [["机票", "https://flights.ctrip.com"], ["酒店", "https://hotels.ctrip.com"],
      ["火车票", "https://trains.ctrip.com"], ["我的订单", "https://my.ctrip.com/myinfo/all"]],
    tasks: [
      ["查询机票", ["打开机票页，填写出发地、目的地和日期后搜索。", "读取航班号、起降时间、价格和舱位，按价格或时间排序汇总。"]],
      ["查询酒店", ["打开酒店页，填写城市、入住和离店日期。", "读取酒店名称、评分、价格和位置，按用户要求筛选。"]],
      ["预订", ["填写乘客或入住人信息前向用户确认，支付由用户本人完成。"]]],
  }),
  platform("飞猪助手", "出行服务", "🐷", "飞猪旅行：机票、酒店、火车票、签证、旅游套餐查询预订", [P2], {
    site: "飞猪旅行", url: "https://www.fliggy.com",
    pages: [["首页", "https://www.fliggy.com"], ["机票", "https://sjipiao.fliggy.com"], ["酒店", "https://hotel.fliggy.com"]],
    tasks: [
      ["查询机票与火车票", ["在首页选择机票或火车票，填写出发地、目的地和日期后搜索。", "汇总班次、时间和价格。"]],
      ["酒店与套餐", ["搜索目的地酒店或度假套餐，读取价格、评分和包含内容。"]],
      ["签证", ["搜索目的地国家签证，读取办理材料、时长和费用。"]]],
  }),
  platform("去哪儿助手", "出行服务", "🔎", "去哪儿旅行：机票、酒店、火车票低价比价、旅游攻略", [P2], {
    site: "去哪儿旅行", url: "https://www.qunar.com",
    pages: [["首页", "https://www.qunar.com"], ["机票", "https://flight.qunar.com"], ["酒店", "https://hotel.qunar.com"]],
    tasks: [
      ["低价比价", ["搜索航线或酒店后，读取各报价来源和价格。", "列出最低价、时间和退改规则供用户比较。"]],
      ["旅游攻略", ["在攻略频道搜索目的地，汇总景点、路线和注意事项。"]]],
  }),
  platform("淘宝助手", "购物物流", "🛍️", "淘宝购物：商品搜索、购物车管理、订单查询、优惠信息", [P2], {
    site: "淘宝", url: "https://www.taobao.com",
    pages: [["首页", "https://www.taobao.com"], ["搜索", "https://s.taobao.com/search?q=关键词"],
      ["购物车", "https://cart.taobao.com"], ["已买到的宝贝", "https://buyertrade.taobao.com/trade/itemlist/list_bought_items.htm"]],
    tasks: [searchTask("搜索框"),
      ["购物车管理", ["打开购物车，读取商品、规格和价格。", "加入或移除商品前向用户确认。"]],
      ["订单查询", ["打开「已买到的宝贝」，读取订单状态和物流。"]]],
    notes: ["付款必须由用户本人完成。"],
  }),
  {
    name: "快递查询助手", category: "购物物流", emoji: "📬", description: "快递100：一键查询所有快递物流信息，支持3000+物流公司",
    deps: [P2],
    instructions: browserGuide({
      site: "快递100", url: "https://www.kuaidi100.com", login: false,
      pages: [["查询首页", "https://www.kuaidi100.com"]],
      tasks: [["查询物流", ["打开查询首页，在输入框输入快递单号（公司会自动识别，识别不到时让用户说明快递公司）。",
        "点击「查询」，读取物流节点、时间和当前状态。", "按时间顺序汇总，说明最新状态和预计送达。"]]],
    }),
  },
  platform("东方财富助手", "金融理财", "📈", "A股行情、基金净值、自选股管理、资讯播报、龙虎榜分析、财务报表、股东研究", [P1], {
    site: "东方财富", url: "https://www.eastmoney.com",
    pages: [["行情中心", "https://quote.eastmoney.com/center/"], ["龙虎榜", "https://data.eastmoney.com/stock/lhb.html"],
      ["资讯", "https://finance.eastmoney.com"], ["个股行情", "https://quote.eastmoney.com/sh600000.html（代码替换为目标股票）"]],
    tasks: [
      ["查询行情", ["打开个股行情页，读取最新价、涨跌幅、成交量和市值。"]],
      ["龙虎榜与财务", ["打开龙虎榜数据页，按日期读取上榜个股和买卖席位。", "在个股的「财务分析」「股东研究」栏目读取报表和股东变化。"]],
      ["自选股", ["在行情页点击「加自选」，或在自选股页查看列表。"]]],
    notes: ["行情数据仅供参考，不构成投资建议。"],
  }),
  platform("雪球助手", "金融理财", "⛷️", "雪球投资社区：股票讨论、组合跟踪、大V观点、港美股行情", [P1], {
    site: "雪球", url: "https://xueqiu.com",
    pages: [["首页", "https://xueqiu.com"], ["个股", "https://xueqiu.com/S/股票代码（如 SH600519、AAPL、00700）"]],
    tasks: [
      ["行情与讨论", ["打开个股页，读取行情和讨论区热门帖子。", "汇总主要观点并注明作者。"]],
      ["组合跟踪", ["打开组合页，读取持仓、收益和调仓记录。"]]],
    notes: ["观点汇总仅供参考，不构成投资建议。"],
  }),
  platform("天天基金助手", "金融理财", "🏦", "基金查询：净值估算、基金排行、定投计算、基金对比", [P1], {
    site: "天天基金", url: "https://fund.eastmoney.com",
    pages: [["基金首页", "https://fund.eastmoney.com"], ["基金排行", "https://fund.eastmoney.com/data/fundranking.html"],
      ["单只基金", "https://fund.eastmoney.com/基金代码.html"]],
    tasks: [
      ["净值与估算", ["打开单只基金页，读取单位净值、实时估算、近期涨幅和基金经理。"]],
      ["排行与对比", ["打开基金排行，按类型和时间区间排序读取。", "对比多只基金时列表给出收益、规模和费率。"]],
      ["定投计算", ["使用页面的定投计算器，填写金额、周期和起止日期，读取计算结果。"]]],
    notes: ["基金数据仅供参考，不构成投资建议。"],
  }),
  platform("支付宝助手", "金融理财", "💙", "支付宝理财：余额宝收益、花呗账单、基金投资、生活缴费", [P1], {
    site: "支付宝", url: "https://www.alipay.com",
    pages: [["个人首页", "https://my.alipay.com"], ["账单", "https://consumeprod.alipay.com/record/standard.htm"]],
    tasks: [
      ["收益与账单", ["打开个人首页读取余额宝收益；打开账单页按时间读取收支记录。"]],
      ["花呗", ["读取本期账单金额和还款日。"]]],
    notes: ["转账、还款、缴费等资金操作必须由用户本人完成，助手只查询。"],
  }),
  {
    name: "彩票助手", category: "金融理财", emoji: "🎰", description: "彩票开奖查询：双色球、大乐透、福彩3D、七星彩历史数据",
    deps: [P1],
    instructions: browserGuide({
      site: "彩票开奖网站", url: "https://www.cwl.gov.cn", login: false,
      pages: [["中国福利彩票（双色球、福彩3D）", "https://www.cwl.gov.cn"], ["中国体育彩票（大乐透、七星彩）", "https://www.lottery.gov.cn"]],
      tasks: [["查询开奖", ["根据彩种打开对应官网的开奖公告页面。", "读取期号、开奖日期、开奖号码和奖级。", "查询历史数据时按期号列表汇总。"]]],
      notes: ["开奖结果以官网公布为准。"],
    }),
  },
  platform("币安助手", "金融理财", "₿", "加密货币行情：BTC/ETH价格、K线走势、合约数据、资产管理", [P1], {
    site: "币安", url: "https://www.binance.com",
    pages: [["行情", "https://www.binance.com/zh-CN/markets"], ["现货交易", "https://www.binance.com/zh-CN/trade/BTC_USDT"]],
    tasks: [
      ["查询行情", ["打开行情页，读取币种价格、24 小时涨跌和成交额。"]],
      ["K线与合约", ["打开交易页，读取 K 线周期和价格区间；合约页读取资金费率和持仓量。"]],
      ["资产", ["打开钱包总览，读取资产余额。"]]],
    notes: ["下单、划转、提现等操作不执行，只向用户说明步骤。"],
  }),
  platform("阿里云管理", "开发者工具", "☁️", "阿里云控制台：ECS/OSS/RDS、监控告警、安全防护、域名SSL、费用账单", [P1], {
    site: "阿里云控制台", url: "https://www.aliyun.com",
    pages: [["控制台", "https://home.console.aliyun.com"], ["ECS", "https://ecs.console.aliyun.com"],
      ["云监控", "https://cloudmonitor.console.aliyun.com"], ["费用", "https://usercenter2.aliyun.com"]],
    tasks: [
      ["查看实例", ["打开 ECS 控制台，选择地域，读取实例状态、配置和到期时间。"]],
      ["监控告警", ["打开云监控，读取告警历史和各实例的 CPU、内存、带宽。"]],
      ["费用账单", ["打开费用中心，读取本月消费和账户余额。"]]],
    notes: ["重启、释放实例、修改安全组前必须向用户确认。"],
  }),
  platform("腾讯云管理", "开发者工具", "🌥️", "腾讯云控制台：CVM/COS/MySQL、监控告警、安全防护、CDN、域名、费用账单", [P1], {
    site: "腾讯云控制台", url: "https://cloud.tencent.com",
    pages: [["控制台", "https://console.cloud.tencent.com"], ["CVM", "https://console.cloud.tencent.com/cvm"],
      ["云监控", "https://console.cloud.tencent.com/monitor"], ["费用", "https://console.cloud.tencent.com/expense"]],
    tasks: [
      ["查看实例", ["打开 CVM 控制台，选择地域，读取实例状态和配置。"]],
      ["监控与 CDN", ["打开云监控读取告警；打开 CDN 控制台读取流量和命中率。"]],
      ["费用账单", ["打开费用中心，读取本月消费和余额。"]]],
    notes: ["变更资源前必须向用户确认。"],
  }),
  platform("火山云管理", "开发者工具", "🌋", "火山引擎控制台：ECS/TOS/veDB、监控告警、安全防护、CDN、AI服务、费用账单", [P1], {
    site: "火山引擎控制台", url: "https://www.volcengine.com",
    pages: [["控制台", "https://console.volcengine.com"], ["云服务器", "https://console.volcengine.com/ecs"],
      ["费用中心", "https://console.volcengine.com/finance"]],
    tasks: [
      ["查看实例", ["打开云服务器控制台，选择地域，读取实例状态和配置。"]],
      ["监控告警", ["打开云监控，读取告警事件和资源指标。"]],
      ["费用账单", ["打开费用中心，读取消费明细和余额。"]]],
    notes: ["变更资源前必须向用户确认。"],
  }),
  { name: "服务器管理", category: "开发者工具", emoji: "🖥️",
    description: "SSH远程管理服务器：支持Linux和Windows Server，系统监控、进程管理、磁盘清理、日志分析、安全防护",
    deps: [], instructions: SERVER_GUIDE },
];

export const skillTemplates: SkillTemplate[] = ENTRIES.map((e) => ({
  name: e.name,
  description: e.description,
  category: e.category,
  emoji: e.emoji,
  requiresApiKey: false,
  requiresHostedAccount: e.url !== undefined,
  hostedAccountUrl: e.url,
  isInternal: e.internal ?? false,
  envVars: e.envVars ?? [],
  mcpDependencies: e.deps,
  instructions: e.instructions,
}));

export function templateByName(name: string): SkillTemplate | undefined {
  return skillTemplates.find((t) => t.name === name);
}
