// The two platform channels differ only in their commands, field names and
// texts; one card serves both from these descriptions.
import { channelsApi, PlatformStatus } from "./api";

// The developer consoles the guides link to.
export const FEISHU_CONSOLE = "https://open.feishu.cn";
export const DINGTALK_CONSOLE = "https://open-dev.dingtalk.com";

export interface PlatformProfile {
  id: "feishu" | "dingtalk";
  cardTitle: string;
  defaultName: string;
  text: string;
  idLabel: string;
  secretLabel: string;
  needBoth: string;
  configureFirst: string;
  starting: string;
  started: string;
  stopped: string;
  setupOk: string;
  setupFilled: string;
  setupPartial: string;
  guideTitle: string;
  console: string;
  consoleName: string;
  guide: string[];
  getStatus: () => Promise<PlatformStatus>;
  getConfig: () => Promise<{ id: string; secret: string; botName: string }>;
  save: (id: string, secret: string) => Promise<string>;
  start: (id: string, secret: string) => Promise<string>;
  stop: () => Promise<string>;
  test: (id: string, secret: string) => Promise<string>;
  setup: () => Promise<{ id: string; secret: string }>;
}

export const FEISHU: PlatformProfile = {
  id: "feishu",
  cardTitle: "🔵 飞书通道",
  defaultName: "飞书机器人",
  text: "通过飞书开放平台接入，自动接收和回复飞书消息",
  idLabel: "App ID",
  secretLabel: "App Secret",
  needBoth: "请输入 App ID 和 App Secret",
  configureFirst: "请先配置 App ID 和 App Secret",
  starting: "正在启动飞书通道...",
  started: "✅ 飞书通道启动成功",
  stopped: "✅ 飞书通道已停止",
  setupOk: "✅ 飞书应用配置成功，机器人已自动启动！",
  setupFilled: "✅ 飞书应用配置成功，凭证已自动填入。",
  setupPartial: "✅ 飞书应用已创建，但未能获取完整凭证，请手动配置 App Secret。",
  guideTitle: "📋 飞书接入步骤",
  console: FEISHU_CONSOLE,
  consoleName: "飞书开放平台",
  guide: [
    "创建企业自建应用，在「应用能力」中添加「机器人」",
    "在「权限管理」中开通消息相关权限（im:message 等）",
    "在「凭证与基础信息」中复制 App ID 和 App Secret，填入上方表单",
  ],
  getStatus: channelsApi.getFeishuStatus,
  getConfig: async () => {
    const c = await channelsApi.getFeishuConfig();
    return { id: c?.app_id ?? "", secret: c?.app_secret ?? "", botName: c?.bot_name ?? "" };
  },
  save: channelsApi.saveFeishuConfig,
  start: channelsApi.startFeishuChannel,
  stop: channelsApi.stopFeishuChannel,
  test: channelsApi.testFeishuConnection,
  setup: async () => {
    const r = await channelsApi.setupFeishuApp();
    return { id: r?.app_id ?? "", secret: r?.app_secret ?? "" };
  },
};

export const DINGTALK: PlatformProfile = {
  id: "dingtalk",
  cardTitle: "🔷 钉钉通道",
  defaultName: "钉钉机器人",
  text: "通过钉钉开放平台 Stream 模式接入，自动接收和回复钉钉消息",
  idLabel: "ClientID (AppKey)",
  secretLabel: "ClientSecret (AppSecret)",
  needBoth: "请输入 ClientID 和 ClientSecret",
  configureFirst: "请先配置 ClientID 和 ClientSecret",
  starting: "正在启动钉钉通道...",
  started: "✅ 钉钉通道启动成功",
  stopped: "✅ 钉钉通道已停止",
  setupOk: "✅ 钉钉应用配置成功，机器人已自动启动！",
  setupFilled: "✅ 钉钉应用配置成功，凭证已自动填入。",
  setupPartial: "✅ 钉钉应用已创建，但未能获取完整凭证，请手动配置 ClientSecret。",
  guideTitle: "📋 钉钉接入步骤",
  console: DINGTALK_CONSOLE,
  consoleName: "钉钉开发者后台",
  guide: [
    "创建企业内部应用，在应用能力中添加「机器人」",
    "机器人的消息接收模式选择「Stream 模式」",
    "在「凭证与基础信息」中复制 AppKey 和 AppSecret，填入上方表单",
  ],
  getStatus: channelsApi.getDingtalkStatus,
  getConfig: async () => {
    const c = await channelsApi.getDingtalkConfig();
    return { id: c?.client_id ?? "", secret: c?.client_secret ?? "", botName: c?.bot_name ?? "" };
  },
  save: channelsApi.saveDingtalkConfig,
  start: channelsApi.startDingtalkChannel,
  stop: channelsApi.stopDingtalkChannel,
  test: channelsApi.testDingtalkConnection,
  setup: async () => {
    const r = await channelsApi.setupDingtalkApp();
    return { id: r?.client_id ?? "", secret: r?.client_secret ?? "" };
  },
};
