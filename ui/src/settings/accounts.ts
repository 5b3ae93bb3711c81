// The hosted-accounts tab's rules, kept apart from its components: status
// words, which account belongs to a platform, the skill platforms by
// category and the add form's check.
import { groupByCategory, platformKey } from "../skills/logic";
import { skillTemplates } from "../skills/templates";
import { formatTime } from "../ui";
import { HostedAccount, HostedAccountInput } from "./api";

export const STATUS_WORDS: Record<string, string> = {
  unauthorized: "未授权", pending: "待授权", authorizing: "授权中", authorized: "已授权", expired: "已过期",
};
// A status the page does not know is shown as stored.
export const statusWord = (status: string) => STATUS_WORDS[status] ?? status;

// The badge's colour: good, under way, needs the user, or plain.
export function statusTone(status: string): "ok" | "busy" | "bad" | "" {
  if (status === "authorized") return "ok";
  if (status === "authorizing") return "busy";
  if (status === "expired" || status === "error") return "bad";
  return "";
}

// The back end reads a platform's account as the internal one with the
// lowest id; the list comes newest first.
export function platformAccount(accounts: HostedAccount[], platform: string): HostedAccount | undefined {
  let found: HostedAccount | undefined;
  for (const a of accounts) {
    if (a.account_type === "internal" && a.platform === platform && (!found || a.id < found.id)) found = a;
  }
  return found;
}

export interface SkillPlatform {
  key: string;
  name: string;
  emoji: string;
  url: string;
  category: string;
}

// The catalogue's templates that work on a logged-in site, by category.
export function skillPlatforms(): [string, SkillPlatform[]][] {
  const list = skillTemplates
    .filter((t) => !t.isInternal && t.requiresHostedAccount && t.hostedAccountUrl)
    .map((t) => ({ key: platformKey(t.name), name: t.name, emoji: t.emoji, url: t.hostedAccountUrl!, category: t.category }));
  return groupByCategory(list);
}

export function lastCheckText(a: HostedAccount | undefined): string | null {
  if (!a) return null;
  if (!a.last_check_at) return "尚未检查";
  return "上次检查：" + formatTime(a.last_check_at) + (a.last_check_result ? " · " + a.last_check_result : "");
}

export const accountKind = (a: HostedAccount) =>
  a.account_type === "internal" ? "内部账号" + (a.platform ? " · " + a.platform : "") : "自定义账号";

export interface AccountDraft {
  name: string;
  website_url: string;
  account_type: "custom" | "internal";
  platform: string;
}

export const NEW_ACCOUNT: AccountDraft = { name: "", website_url: "", account_type: "custom", platform: "" };

// The back end's rule for an account's address and its text, checked here
// too so that the form answers before anything is sent.
export const ADDRESS_RULE = "网站地址必须以 http:// 或 https:// 开头并包含主机名，例如 https://example.com/login";
export function webAddress(text: string): boolean {
  if (!/^https?:\/\//i.test(text)) return false;
  try {
    return new URL(text).hostname !== "";
  } catch {
    return false;
  }
}

export function accountInput(d: AccountDraft): HostedAccountInput {
  const url = d.website_url.trim();
  if (!d.name.trim()) throw "请填写账号名称";
  if (!url) throw "请填写网站地址";
  if (!webAddress(url)) throw ADDRESS_RULE;
  return { name: d.name.trim(), website_url: url, account_type: d.account_type, platform: d.platform.trim() || null };
}
