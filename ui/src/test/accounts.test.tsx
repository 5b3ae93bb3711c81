import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "../App";
import { bus } from "../bus";
import {
  accountInput, ADDRESS_RULE, NEW_ACCOUNT, platformAccount, skillPlatforms, statusWord, webAddress,
} from "../settings/accounts";
import { AccountsPage } from "../settings/AccountsPage";
import { linkAccounts } from "../settings/AccountsLink";
import { HostedAccount } from "../settings/api";
import { skillCategories, skillTemplates } from "../skills/templates";
import { fullBackend, installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

function account(id: number, extra: Partial<HostedAccount> = {}): HostedAccount {
  return {
    id, name: "账号" + id, website_url: "https://site" + id + ".test/login", credentials: null, status: "pending",
    account_type: "custom", platform: null, last_check_at: null, last_check_result: null, created_at: "", updated_at: "",
    ...extra,
  };
}

const needsId = (a: Record<string, unknown>) => { if (typeof a.id !== "number") throw "missing field `id`"; };

// The account commands over a list the test can look into, newest first as
// the back end answers it.
function accountsBackend(over: Record<string, Handler> = {}) {
  const s = { accounts: [] as HostedAccount[], next: 1 };
  const internal = (p: string) => s.accounts.filter((a) => a.account_type === "internal" && a.platform === p)
    .sort((x, y) => x.id - y.id)[0];
  const handlers = fullBackend({
    get_hosted_accounts: () => [...s.accounts].sort((x, y) => y.id - x.id),
    add_hosted_account: (a) => {
      const input = a.input as { name: string; website_url: string; account_type: string | null; platform: string | null };
      if (!input) throw "missing field `input`";
      const id = s.next++;
      s.accounts.push(account(id, { name: input.name, website_url: input.website_url,
        account_type: input.account_type ?? "custom", platform: input.platform }));
      return id;
    },
    delete_hosted_account: (a) => { needsId(a); s.accounts = s.accounts.filter((x) => x.id !== a.id); return null; },
    get_internal_platforms: () => ["feishu", "dingtalk"].map((p) => ({
      id: p, name: p === "feishu" ? "飞书开放平台" : "钉钉开放平台", icon: "🔵", url: "https://" + p + ".test/app",
      description: "接入机器人", category: "dev", available: true, status: internal(p)?.status ?? "unauthorized",
      account_id: internal(p)?.id ?? null,
    })),
    add_internal_platform_account: (a) => {
      if (typeof a.platform !== "string") throw "missing field `platform`";
      const found = internal(a.platform);
      if (found) return found.id;
      const id = s.next++;
      s.accounts.push(account(id, { name: (a.name as string) ?? a.platform, website_url: (a.url as string) ?? "https://" + a.platform + ".test/app",
        account_type: "internal", platform: a.platform }));
      return id;
    },
    authorize_hosted_account: (a) => {
      needsId(a);
      const found = s.accounts.find((x) => x.id === a.id)!;
      found.status = "authorizing";
      return { success: true, message: "浏览器已打开 " + found.website_url + "，请在浏览器中完成登录", account_id: a.id };
    },
    capture_browser_credentials: (a) => {
      needsId(a);
      const found = s.accounts.find((x) => x.id === a.id)!;
      Object.assign(found, { status: "authorized", credentials: "********" });
      return { success: true, message: "凭证已保存", credentials_preview: "Cookies: 2 个, localStorage: 1 项" };
    },
    check_account_availability: (a) => {
      needsId(a);
      const found = s.accounts.find((x) => x.id === a.id)!;
      Object.assign(found, { status: "expired", last_check_at: "2025-01-02T03:04:05Z", last_check_result: "登录已过期，请重新授权" });
      return { success: true, available: false, message: "登录已过期，请重新授权" };
    },
    ...over,
  });
  return { s, handlers };
}

const item = (key: string) => {
  const el = document.querySelector(`[data-account="${key}"]`);
  if (!el) throw new Error("no item " + key);
  return el as HTMLElement;
};

describe("hosted-account rules", () => {
  it("names every status in words and shows an unknown one as stored", () => {
    expect(["unauthorized", "pending", "authorizing", "authorized", "expired", "error"].map(statusWord))
      .toEqual(["未授权", "待授权", "授权中", "已授权", "已过期", "error"]);
  });

  it("finds a platform's account as the back end does: internal, lowest id", () => {
    const list = [
      account(9, { account_type: "internal", platform: "skill_知乎助手" }),
      account(7, { account_type: "internal", platform: "skill_知乎助手" }),
      account(5, { account_type: "custom", platform: "skill_知乎助手" }),
      account(3, { account_type: "internal", platform: "feishu" }),
    ];
    expect(platformAccount(list, "skill_知乎助手")?.id).toBe(7);
    expect(platformAccount(list, "dingtalk")).toBeUndefined();
    expect(platformAccount([account(5, { platform: "feishu" })], "feishu")).toBeUndefined();
  });

  it("groups the skill platforms by category in the market's order, each keyed by its skill's name", () => {
    const groups = skillPlatforms();
    const withSite = skillTemplates.filter((t) => !t.isInternal && t.hostedAccountUrl);
    expect(groups.flatMap(([, items]) => items).length).toBe(withSite.length);
    const order = skillCategories.map((c) => c.name);
    expect(groups.map(([g]) => g)).toEqual(order.filter((c) => withSite.some((t) => t.category === c)));
    for (const [g, items] of groups) {
      for (const p of items) {
        expect(p.category).toBe(g);
        expect(p.key).toBe("skill_" + p.name.replace(/\s+/g, "_"));
        expect(p.url).toMatch(/^https:\/\//);
        expect(webAddress(p.url)).toBe(true);
      }
    }
    expect(groups.flatMap(([, items]) => items.map((p) => p.name))).not.toContain("火车票助手");
  });

  it("refuses a form without a name or a site and trims what it sends", () => {
    const cases: [Partial<typeof NEW_ACCOUNT>, string][] = [
      [{ website_url: "https://a.test" }, "请填写账号名称"],
      [{ name: "  ", website_url: "https://a.test" }, "请填写账号名称"],
      [{ name: "店铺" }, "请填写网站地址"],
      [{ name: "店铺", website_url: "   " }, "请填写网站地址"],
      ...["--help", "-v", "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "http://", "example.com/login",
        "http://:80/", "http://a b/", "http:example.com"]
        .map((url): [Partial<typeof NEW_ACCOUNT>, string] => [{ name: "店铺", website_url: url }, ADDRESS_RULE]),
    ];
    for (const [draft, message] of cases) expect(() => accountInput({ ...NEW_ACCOUNT, ...draft })).toThrow(message);
    expect(accountInput({ ...NEW_ACCOUNT, name: " 店铺 ", website_url: " https://a.test/login ", platform: " " }))
      .toEqual({ name: "店铺", website_url: "https://a.test/login", account_type: "custom", platform: null });
    expect(accountInput({ ...NEW_ACCOUNT, name: "店铺", website_url: "HTTP://127.0.0.1:8080/login" }).website_url)
      .toBe("HTTP://127.0.0.1:8080/login");
  });

  it("links the tab's name in a text and keeps the rest as it stands", () => {
    const cases: [string, string | null][] = [
      ["技能 \"知乎助手\" 已安装，请前往「🔐 账号托管」页面完成授权后启用", "「🔐 账号托管」"],
      ["❌ 配置失败: 请先在账号托管中授权飞书开放平台", "账号托管"],
      ["❌ 配置失败: 创建应用失败", null],
    ];
    for (const [text, link] of cases) {
      const { container, unmount } = render(<div>{linkAccounts(text)}</div>);
      expect(container.textContent).toBe(text);
      expect(container.querySelector("button")?.textContent ?? null).toBe(link);
      unmount();
    }
  });
});

describe("the accounts tab", () => {
  it("authorises a console without an account by creating it first, and reads the lists again", async () => {
    const { handlers } = accountsBackend();
    const bridge = installBridge(handlers);
    render(<AccountsPage />);
    const feishu = await waitFor(() => item("p:feishu"));
    expect(within(feishu).getByText("未授权")).toBeTruthy();
    expect(screen.getByText(/暂无托管账号/)).toBeTruthy();
    const reads = bridge.calls.filter((c) => c.name === "get_internal_platforms").length;
    fireEvent.click(within(feishu).getByLabelText("授权 飞书开放平台"));
    expect(await within(item("p:feishu")).findByText("浏览器已打开 https://feishu.test/app，请在浏览器中完成登录")).toBeTruthy();
    expect(bridge.argsOf("add_internal_platform_account")).toEqual([{ platform: "feishu" }]);
    expect(bridge.argsOf("authorize_hosted_account")).toEqual([{ id: 1 }]);
    expect(within(item("p:feishu")).getByText("授权中")).toBeTruthy();
    expect(bridge.calls.filter((c) => c.name === "get_internal_platforms").length).toBeGreaterThan(reads);
    // The console's account is listed among the hosted accounts too.
    expect(within(item("a:1")).getByText("内部账号 · feishu")).toBeTruthy();
  });

  it("a skill platform's 授权 creates its account from the catalogue and then authorises it", async () => {
    const { handlers } = accountsBackend();
    const bridge = installBridge(handlers);
    render(<AccountsPage />);
    const zhihu = await waitFor(() => item("s:skill_知乎助手"));
    fireEvent.click(within(zhihu).getByLabelText("授权 知乎助手"));
    await waitFor(() => expect(bridge.argsOf("authorize_hosted_account")).toEqual([{ id: 1 }]));
    const url = skillTemplates.find((t) => t.name === "知乎助手")!.hostedAccountUrl;
    expect(bridge.argsOf("add_internal_platform_account")).toEqual([{ platform: "skill_知乎助手", name: "知乎助手", url }]);
    expect(await within(item("s:skill_知乎助手")).findByText("授权中")).toBeTruthy();
  });

  it("shows a capture's preview, a failed check's message and a rejection as they stand, each under its account", async () => {
    const { s, handlers } = accountsBackend({
      authorize_hosted_account: (a) => { needsId(a); throw "无法打开浏览器: xdg-open: No such file or directory. Playwright MCP 错误: Server playwright not found"; },
    });
    s.accounts.push(account(4, { name: "店铺", status: "authorizing" }));
    s.next = 5;
    installBridge(handlers);
    render(<AccountsPage />);
    const row = await waitFor(() => item("a:4"));
    fireEvent.click(within(row).getByLabelText("保存登录状态 店铺"));
    const saved = await within(item("a:4")).findByText(/凭证已保存/);
    expect(saved.textContent).toBe("凭证已保存\nCookies: 2 个, localStorage: 1 项");
    expect(within(item("a:4")).getByText("已授权")).toBeTruthy();

    fireEvent.click(within(item("a:4")).getByLabelText("检查 店铺"));
    await within(item("a:4")).findByRole("alert");
    expect(within(item("a:4")).getAllByText(/登录已过期，请重新授权/).length).toBe(2);
    expect(within(item("a:4")).getByText("已过期")).toBeTruthy();

    fireEvent.click(within(item("a:4")).getByLabelText("授权 店铺"));
    expect(await within(item("a:4")).findByText(
      "无法打开浏览器: xdg-open: No such file or directory. Playwright MCP 错误: Server playwright not found")).toBeTruthy();
  });

  it("shows the step under way on its button and keeps the item's other steps until it ends", async () => {
    let finish: (v: unknown) => void = () => {};
    const { s, handlers } = accountsBackend({
      check_account_availability: () => new Promise((r) => { finish = r; }),
    });
    s.accounts.push(account(2, { name: "店铺", status: "authorized", credentials: "********" }));
    installBridge(handlers);
    render(<AccountsPage />);
    fireEvent.click(within(await waitFor(() => item("a:2"))).getByLabelText("检查 店铺"));
    const busy = await within(item("a:2")).findByText("检查中…");
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect((within(item("a:2")).getByLabelText("授权 店铺") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish({ success: true, available: true, message: "账号可用，登录状态有效" }));
    expect(await within(item("a:2")).findByText("账号可用，登录状态有效")).toBeTruthy();
    expect((within(item("a:2")).getByLabelText("检查 店铺") as HTMLButtonElement).disabled).toBe(false);
  });

  it("reads the lists again when the window is shown again", async () => {
    const { s, handlers } = accountsBackend();
    installBridge(handlers);
    render(<AccountsPage />);
    await screen.findByText(/暂无托管账号/);
    s.accounts.push(account(8, { name: "别处添加" }));
    await act(async () => { window.dispatchEvent(new Event("focus")); });
    expect(await screen.findByText("别处添加")).toBeTruthy();
  });

  it("opens on the tab when another page asks for it", async () => {
    const { handlers } = accountsBackend();
    installBridge(handlers);
    render(<App />);
    await screen.findByLabelText("消息");
    act(() => bus.emit("navigate:to", "settings/accounts"));
    const tab = await screen.findByRole("tab", { name: "🔐 账号托管" });
    expect(tab.getAttribute("aria-selected")).toBe("true");
    expect(await screen.findByText("🏢 内部平台")).toBeTruthy();
  });
});
