// Typed wrappers over the WeChat web commands. Records keep the back end's snake_case keys.
import { invoke } from "../bridge";
import { Channel, ChannelInput } from "../channels/api";

export interface WechatStatus {
  account_id: string;
  nickname: string | null;
  running: boolean;
  logged_in: boolean;
  qr_code: string | null;
  error: string | null;
}

export interface WechatMessage {
  id: string;
  account_id: string;
  content: string;
  is_self: boolean;
  timestamp: number;
  images: string[] | null;
}

export const WECHAT_CHANNEL_INPUT: ChannelInput = {
  name: "我的微信",
  channel_type: "wechat",
  description: "微信消息通道，扫码登录后可接收和回复消息",
  config: null,
};

export const wechatApi = {
  startWechatLogin: () => invoke<WechatStatus>("start_wechat_login"),
  checkWechatLogin: () => invoke<WechatStatus>("check_wechat_login"),
  stopWechat: () => invoke<null>("stop_wechat"),
  getWechatStatus: () => invoke<WechatStatus>("get_wechat_status"),
  getWechatAccountStatus: (accountId: string) => invoke<WechatStatus>("get_wechat_account_status", { accountId }),
  pollWechatMessages: () => invoke<WechatMessage[]>("poll_wechat_messages"),
  sendToWechatAccount: (accountId: string, message: string) =>
    invoke<null>("send_to_wechat_account", { accountId, message }),
};

export const wechatRows = (rows: Channel[]) => rows.filter((r) => r.channel_type === "wechat");
