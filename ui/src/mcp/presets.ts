// The ready-made server definitions of the market, in list order.

export interface EnvVarSpec {
  name: string;
  description: string;
}

export interface McpPreset {
  name: string;
  description: string;
  command: string;
  args: string;
  icon: string;
  category: string;
  features: string[];
  requirements: string[];
  relatedSkills?: string[];
  envVars?: EnvVarSpec[];
  docsUrl?: string;
  serverType?: string;
}

export const CATEGORIES = ["本地工具", "开发工具", "数据库", "服务器管理", "云服务", "平台集成"];

const NODE = "Node.js 18+";
const REFERENCE = "https://github.com/modelcontextprotocol/servers/tree/main/src/";
const ARCHIVED = "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/";

export const MCP_PRESETS: McpPreset[] = [
  {
    name: "文件系统", icon: "📁", category: "本地工具", command: "npx",
    args: "-y @modelcontextprotocol/server-filesystem",
    description: "本地文件读写、目录遍历、文件搜索等操作，让 AI 能够直接访问和管理你的文件",
    features: ["读取文件内容", "写入和创建文件", "目录遍历和列表", "文件搜索", "移动和删除文件"],
    requirements: [NODE], docsUrl: REFERENCE + "filesystem",
  },
  {
    name: "顺序思考", icon: "🧠", category: "本地工具", command: "npx",
    args: "-y @modelcontextprotocol/server-sequential-thinking",
    description: "让 AI 进行深度思考，分步骤推理复杂问题，生成更准确的答案",
    features: ["分步骤推理", "复杂问题分解", "思维链展示", "答案验证"],
    requirements: [NODE], docsUrl: REFERENCE + "sequentialthinking",
  },
  {
    name: "Git 操作", icon: "📦", category: "开发工具", command: "npx",
    args: "-y @modelcontextprotocol/server-git",
    description: "本地 Git 仓库操作：commit、branch、diff、log、status 等命令",
    features: ["git status 查看状态", "git diff 查看差异", "git log 查看历史", "git commit 提交更改", "git branch 分支管理"],
    requirements: [NODE, "Git 命令行工具"], docsUrl: REFERENCE + "git",
  },
  {
    name: "GitHub", icon: "🐙", category: "开发工具", command: "npx",
    args: "-y @modelcontextprotocol/server-github",
    description: "GitHub 云端 API：管理 Issues、Pull Requests、仓库设置、代码审查等",
    features: ["创建/管理 Issues", "创建/审查 Pull Requests", "仓库文件操作", "搜索代码和仓库", "管理 Labels 和 Milestones"],
    requirements: [NODE],
    envVars: [{ name: "GITHUB_PERSONAL_ACCESS_TOKEN", description: "GitHub 个人访问令牌，需要 repo 权限" }],
    docsUrl: ARCHIVED + "github",
  },
  {
    name: "GitLab", icon: "🦊", category: "开发工具", command: "npx",
    args: "-y @modelcontextprotocol/server-gitlab",
    description: "GitLab API 集成：管理 Issues、Merge Requests、CI/CD 流水线等",
    features: ["创建/管理 Issues", "创建/审查 Merge Requests", "查看 CI/CD 状态", "仓库文件操作", "管理项目设置"],
    requirements: [NODE],
    envVars: [
      { name: "GITLAB_PERSONAL_ACCESS_TOKEN", description: "GitLab 个人访问令牌" },
      { name: "GITLAB_API_URL", description: "GitLab API 地址（默认 https://gitlab.com/api/v4）" },
    ],
    docsUrl: ARCHIVED + "gitlab",
  },
  {
    name: "SQLite", icon: "🗄️", category: "数据库", command: "npx",
    args: "-y @modelcontextprotocol/server-sqlite",
    description: "SQLite 数据库操作：执行 SQL 查询、查看表结构、分析数据",
    features: ["执行 SQL 查询", "查看表结构", "数据分析", "创建和修改表"],
    requirements: [NODE], docsUrl: ARCHIVED + "sqlite",
  },
  {
    name: "PostgreSQL", icon: "🐘", category: "数据库", command: "npx",
    args: "-y @modelcontextprotocol/server-postgres",
    description: "PostgreSQL 数据库连接：执行查询、管理表结构，适合生产环境",
    features: ["执行 SQL 查询", "查看表结构", "数据分析", "事务支持"],
    requirements: [NODE, "PostgreSQL 数据库"],
    envVars: [{ name: "DATABASE_URL", description: "PostgreSQL 连接字符串，如 postgresql://user:password@localhost:5432/dbname" }],
    docsUrl: ARCHIVED + "postgres",
  },
  {
    name: "MySQL", icon: "🐬", category: "数据库", command: "npx",
    args: "-y @benborla29/mcp-server-mysql",
    description: "MySQL 数据库连接：执行查询、管理表结构、数据分析，支持 MariaDB",
    features: ["执行 SQL 查询", "查看表结构", "数据分析", "多数据库支持"],
    requirements: [NODE, "MySQL 数据库"],
    envVars: [
      { name: "MYSQL_HOST", description: "MySQL 服务器地址（默认 127.0.0.1）" },
      { name: "MYSQL_PORT", description: "MySQL 端口（默认 3306）" },
      { name: "MYSQL_USER", description: "MySQL 用户名" },
      { name: "MYSQL_PASSWORD", description: "MySQL 密码" },
      { name: "MYSQL_DATABASE", description: "默认数据库名" },
    ],
    docsUrl: "https://www.npmjs.com/package/@benborla29/mcp-server-mysql",
  },
  {
    name: "Redis", icon: "🔴", category: "数据库", command: "npx",
    args: "-y @gongrzhe/server-redis-mcp",
    description: "Redis 缓存数据库：键值操作、数据查看、缓存管理",
    features: ["键值读写", "数据类型操作", "键搜索和模式匹配", "TTL 管理"],
    requirements: [NODE, "Redis 服务"],
    envVars: [{ name: "REDIS_URL", description: "Redis 连接地址（默认 redis://localhost:6379）" }],
    docsUrl: "https://www.npmjs.com/package/@gongrzhe/server-redis-mcp",
  },
  {
    name: "Docker 管理", icon: "🐳", category: "服务器管理", command: "npx",
    args: "-y mcp-docker",
    description: "管理 Docker 容器和镜像：启动/停止容器、查看日志、执行命令、管理镜像",
    features: ["容器管理（启动/停止/重启）", "查看容器日志", "在容器中执行命令", "镜像管理", "Docker Compose 支持"],
    requirements: [NODE, "Docker"], docsUrl: "https://www.npmjs.com/package/mcp-docker",
  },
  {
    name: "SSH 远程控制", icon: "🖥️", category: "服务器管理", command: "npx",
    args: "-y mcp-ssh-server",
    description: "通过 SSH 连接远程服务器，执行命令、传输文件、管理远程系统",
    features: ["SSH 远程命令执行", "文件上传/下载", "远程系统监控", "多服务器管理"],
    requirements: [NODE, "SSH 密钥或密码"],
    envVars: [
      { name: "SSH_HOST", description: "远程服务器地址" },
      { name: "SSH_USER", description: "SSH 用户名" },
      { name: "SSH_KEY_PATH", description: "SSH 私钥路径（可选，默认 ~/.ssh/id_rsa）" },
    ],
    docsUrl: "https://www.npmjs.com/package/mcp-ssh-server",
  },
  {
    name: "Kubernetes 管理", icon: "☸️", category: "服务器管理", command: "npx",
    args: "-y mcp-server-kubernetes",
    description: "管理 Kubernetes 集群：查看 Pod、部署应用、查看日志、管理资源",
    features: ["Pod 管理和日志查看", "Deployment 管理", "Service 管理", "Namespace 管理", "资源监控"],
    requirements: [NODE, "kubectl 已配置"], docsUrl: "https://www.npmjs.com/package/mcp-server-kubernetes",
  },
  {
    name: "Google Drive", icon: "📄", category: "云服务", command: "npx",
    args: "-y @modelcontextprotocol/server-gdrive",
    description: "Google Drive 文件管理：搜索、读取、上传文件，需 OAuth 认证",
    features: ["搜索文件", "读取文件内容", "上传文件", "管理文件夹"],
    requirements: [NODE, "Google Cloud 项目"],
    envVars: [
      { name: "GDRIVE_CLIENT_ID", description: "Google OAuth Client ID" },
      { name: "GDRIVE_CLIENT_SECRET", description: "Google OAuth Client Secret" },
    ],
    docsUrl: ARCHIVED + "gdrive",
  },
  {
    name: "AWS 知识库检索", icon: "☁️", category: "云服务", command: "npx",
    args: "-y @modelcontextprotocol/server-aws-kb-retrieval-server",
    description: "AWS Bedrock Knowledge Base 检索：从 AWS 托管知识库中进行语义搜索和文档检索",
    features: ["Bedrock 知识库语义检索", "文档内容提取", "RAG 增强查询", "多知识库支持"],
    requirements: [NODE, "AWS 账户", "已配置 Bedrock Knowledge Base"],
    envVars: [
      { name: "AWS_ACCESS_KEY_ID", description: "AWS Access Key ID" },
      { name: "AWS_SECRET_ACCESS_KEY", description: "AWS Secret Access Key" },
      { name: "AWS_REGION", description: "AWS Region (如 us-east-1)" },
      { name: "AWS_KB_ID", description: "Bedrock Knowledge Base ID" },
    ],
    docsUrl: ARCHIVED + "aws-kb-retrieval-server",
  },
  {
    name: "Slack", icon: "💬", category: "平台集成", command: "npx",
    args: "-y @modelcontextprotocol/server-slack",
    description: "Slack 工作区集成：发送消息、管理频道、获取消息历史",
    features: ["发送消息", "获取频道列表", "获取消息历史", "回复消息线程"],
    requirements: [NODE],
    envVars: [
      { name: "SLACK_BOT_TOKEN", description: "Slack Bot Token（以 xoxb- 开头）" },
      { name: "SLACK_TEAM_ID", description: "Slack 工作区 ID" },
    ],
    docsUrl: ARCHIVED + "slack",
  },
  {
    name: "Notion", icon: "📝", category: "平台集成", command: "npx",
    args: "-y @notionhq/mcp-server-notion",
    description: "Notion 工作区集成：搜索页面、读取内容、创建和编辑文档",
    features: ["搜索页面", "读取页面内容", "创建新页面", "编辑现有页面", "管理数据库"],
    requirements: [NODE],
    envVars: [{ name: "NOTION_API_KEY", description: "Notion Integration Token" }],
    docsUrl: "https://developers.notion.com/docs/mcp",
  },
  {
    name: "Linear", icon: "📊", category: "平台集成", command: "npx",
    args: "-y @modelcontextprotocol/server-linear",
    description: "Linear 项目管理集成：创建/管理 Issues、查看项目进度、团队协作",
    features: ["创建 Issues", "更新 Issue 状态", "查看项目进度", "搜索 Issues", "管理 Cycles"],
    requirements: [NODE],
    envVars: [{ name: "LINEAR_API_KEY", description: "Linear API Key" }],
    docsUrl: "https://linear.app/docs/mcp",
  },
  {
    name: "Sentry", icon: "🐛", category: "平台集成", command: "npx",
    args: "-y @modelcontextprotocol/server-sentry",
    description: "Sentry 错误监控集成：查看错误报告、分析崩溃日志、追踪问题",
    features: ["查看错误列表", "错误详情分析", "查看堆栈跟踪", "Issue 管理", "性能监控"],
    requirements: [NODE],
    envVars: [
      { name: "SENTRY_AUTH_TOKEN", description: "Sentry Auth Token" },
      { name: "SENTRY_ORG", description: "Sentry Organization Slug" },
    ],
    docsUrl: ARCHIVED + "sentry",
  },
];
