import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { zipSync } from "fflate";
import { App } from "../App";
import { bus } from "../bus";
import { McpServer, Skill } from "../skills/api";
import { ImportDialog } from "../skills/ImportDialog";
import { ALL, buildConfig, dependencyInstalled, filterMarket, marketTemplates, visibleSkills } from "../skills/logic";
import { parseSkillDocument, parseSkillFile, readSkillZip, templateZip, utf8 } from "../skills/skillFile";
import { SkillsPage } from "../skills/SkillsPage";
import { McpDependency, skillCategories, skillTemplates } from "../skills/templates";
import { fullBackend, installBridge } from "./fakeBridge";

let nextId = 100;
function skill(name: string, extra: Partial<Skill> = {}): Skill {
  return {
    id: nextId++, name, description: null, category: null, enabled: true, config: null, created_at: "", updated_at: "",
    ...extra,
  };
}

function server(name: string, args: string | null): McpServer {
  return { id: nextId++, name, description: null, command: "npx", args };
}

// A back end holding skills in memory, with the MCP and hosted-account
// commands the page uses.
function skillBackend(initial: Skill[] = [], servers: McpServer[] = []) {
  const skills = [...initial];
  return {
    skills,
    handlers: fullBackend({
      get_skills: () => skills.map((s) => ({ ...s })),
      add_skill: (a) => {
        const input = a.input as { name: string; description: string | null; category: string | null; config: string | null };
        if (!input) throw "missing field `input`";
        if (skills.some((s) => s.name === input.name)) throw "Failed to add skill: UNIQUE constraint failed: skills.name";
        const s = skill(input.name, { description: input.description, category: input.category, config: input.config });
        skills.push(s);
        return s.id;
      },
      update_skill_enabled: (a) => {
        const s = skills.find((x) => x.id === a.id);
        if (!s) throw "missing field `id`";
        s.enabled = a.enabled as boolean;
        return null;
      },
      update_skill_info: (a) => { if (a.id === undefined) throw "missing field `id`"; return null; },
      update_skill_config: (a) => { if (a.id === undefined) throw "missing field `id`"; return null; },
      delete_skill: (a) => {
        if (a.id === undefined) throw "missing field `id`";
        const i = skills.findIndex((x) => x.id === a.id);
        if (skills[i]?.category === "builtin") throw "Failed to delete skill: 内置技能不可删除";
        skills.splice(i, 1);
        return null;
      },
      get_mcp_servers: () => servers,
      add_mcp_server: (a) => { if (!a.input) throw "missing field `input`"; return 1; },
      run_mcp_post_install: (a) => { if (!a.command) throw "missing field `command`"; throw "npx failed"; },
      start_mcp_servers: () => { throw "start failed"; },
      get_hosted_accounts: () => [],
      add_internal_platform_account: (a) => { if (!a.platform) throw "missing field `platform`"; return 1; },
      fetch_text_from_url: (a) => { if (!a.url) throw "missing field `url`"; throw "网络请求失败: no route"; },
    }),
  };
}

describe("skill file", () => {
  const ok = (name: string, extra: Record<string, unknown> = {}) => ({ ok: true, candidate: { name, ...extra } });
  it.each([
    ["CRLF line ends", "---\r\nname: a\r\n---\r\nbody", { ok: false, error: "格式错误: 技能配置必须以 --- 开头" }],
    ["no opening line", "name: a\n---\nbody", { ok: false, error: "格式错误: 技能配置必须以 --- 开头" }],
    ["no closing line", "---\nname: a\nbody", { ok: false, error: "格式错误: 找不到 frontmatter 结束标记 ---" }],
    ["no name", "---\ndescription: d\n---\nbody", { ok: false, error: "格式错误: 缺少必需的 name 字段" }],
    ["an empty name", "---\nname:   \n---\n", { ok: false, error: "格式错误: 缺少必需的 name 字段" }],
    ["a value holding a colon", "---\nname: a\ndescription: see: https://x.test/a\n---",
      ok("a", { description: "see: https://x.test/a" })],
    ["a line starting with a colon", "---\nname: a\n: category: x\n---", ok("a")],
    ["no body gives no config", "  \n---\nname: a\ncategory: c\nemoji: 🧩\n---\n \n", ok("a", { category: "c", emoji: "🧩" })],
    ["a later key overwrites", "---\nname: a\nname: b\n---\n  # Title\n\nstep\n  ",
      ok("b", { config: { instructions: "# Title\n\nstep" } })],
    ["quotes stay", "---\nname: \"q\"\n---", ok("\"q\"")],
  ])("%s", (_, text, want) => {
    expect(parseSkillFile(text)).toEqual(want);
  });

  it.each([
    ["a skill file after white space", "\n  ---\nname: a\n---\nx", { ok: true, candidate: { name: "a", config: { instructions: "x" } } }],
    ["a JSON skill", JSON.stringify({ name: "j", description: "d", config: { env: { A: "1" } }, emoji: null, other: 1 }),
      { ok: true, candidate: { name: "j", description: "d", config: { env: { A: "1" } } } }],
    ["JSON without a name", "{\"description\": \"d\"}", { ok: false, error: "缺少必需的 name 字段" }],
    ["JSON with an empty name", "{\"name\": \"\"}", { ok: false, error: "缺少必需的 name 字段" }],
  ])("a fetched document: %s", (_, text, want) => {
    expect(parseSkillDocument(text)).toEqual(want);
  });

  it("a fetched page that is neither shows the JSON reader's message", () => {
    const got = parseSkillDocument("<html>not found</html>");
    expect(got.ok).toBe(false);
    expect(got.ok === false && got.error.length).toBeGreaterThan(0);
  });
});

describe("MCP dependency test", () => {
  const dep = (name: string, args: string | string[]): McpDependency => ({ name, description: "", command: "npx", args });
  it.each([
    ["the same name ignoring case", dep("PlayWright", "x"), [server("playwright", null)], true],
    ["other args under the same name", dep("GitHub", "-y a"), [server("github", "-y b")], true],
    ["another name with the same args after -y", dep("playwright", "-y @anthropic-ai/mcp-playwright@latest"),
      [server("browser", "@anthropic-ai/mcp-playwright@latest")], true],
    ["-y server-git against args containing it", dep("Git 操作", "-y @modelcontextprotocol/server-git"),
      [server("git", "  -y @modelcontextprotocol/server-git --repository /tmp/r ")], true],
    ["args given as a list", dep("x", ["-y", "@scope/pkg"]), [server("y", "@scope/pkg")], true],
    ["different args", dep("GitHub", "-y @modelcontextprotocol/server-github"),
      [server("git", "-y @modelcontextprotocol/server-git")], false],
    ["a server without args", dep("a", "@p/q"), [server("b", null)], false],
    ["no servers", dep("a", "@p/q"), [], false],
  ])("%s", (_, d, servers, want) => {
    expect(dependencyInstalled(d, servers)).toBe(want);
  });
});

describe("catalogue", () => {
  it("every template sits in a known category, has a unique name, and platform templates carry an address", () => {
    const names = new Set(skillTemplates.map((t) => t.name));
    expect(names.size).toBe(41);
    const categories = skillCategories.map((c) => c.name);
    for (const t of skillTemplates) {
      expect(categories).toContain(t.category);
      expect(t.instructions.length).toBeGreaterThan(100);
      if (t.requiresHostedAccount) expect(t.hostedAccountUrl).toMatch(/^https:\/\/[a-z0-9.-]+$/);
    }
    expect(skillTemplates.filter((t) => t.isInternal).map((t) => t.name)).toEqual(["浏览器自动化"]);
  });
});

describe("tabs and market", () => {
  it("counts leave out the internal template and installed templates", async () => {
    const { handlers } = skillBackend([skill("web-search", { category: "builtin" }), skill("浏览器自动化"), skill("京东助手")]);
    installBridge(handlers);
    render(<SkillsPage />);
    expect(await screen.findByText("✅ 已安装 (2)")).toBeTruthy();
    expect(screen.getByText("🛒 技能市场 (39)")).toBeTruthy();
    expect(screen.queryByText("浏览器自动化")).toBeNull();
    fireEvent.click(screen.getByText("🛒 技能市场 (39)"));
    expect(screen.queryByText("浏览器自动化")).toBeNull();
    expect(screen.queryByText("京东助手")).toBeNull();
    expect(screen.getByText("全部 39")).toBeTruthy();
  });

  it("the search looks at name and description only", () => {
    const left = marketTemplates(visibleSkills([]));
    const names = (q: string, c = ALL) => filterMarket(left, c, q).map((t) => t.name);
    expect(names("  CSDN ")).toEqual(["CSDN助手"]);
    expect(names("kuaidi")).toEqual([]);
    expect(names("快递100")).toEqual(["快递查询助手"]);
    // Only in instructions: the ssh guide mentions sshpass.
    expect(names("sshpass")).toEqual([]);
    expect(names("", "金融理财")).toHaveLength(6);
    expect(names("基金", "社交媒体")).toEqual([]);
  });
});

describe("configuration save", () => {
  const deps = [{ name: "playwright", description: "", command: "npx", args: "@playwright/mcp@latest" }];
  it.each([
    ["all rows empty gives no env", { env: { A: "1" }, mcpDependencies: deps }, [{ name: " ", value: "v" }], "", null,
      { mcpDependencies: deps }],
    ["empty instructions are removed", { instructions: "old", extra: 1 }, [], "", null, { extra: 1 }],
    ["names are trimmed, values kept as typed", {}, [{ name: " KEY ", value: " v " }], "do it", null,
      { env: { KEY: " v " }, instructions: "do it" }],
    ["a linked account is set", { mcpDependencies: deps }, [], "", 7, { mcpDependencies: deps, linkedAccountId: 7 }],
    ["a linked account is cleared", { linkedAccountId: 7 }, [], "", null, {}],
  ])("%s", (_, previous, rows, instructions, linked, want) => {
    expect(buildConfig(previous, rows, instructions, linked)).toEqual(want);
  });

  it("the dialog sends masked secrets back unchanged and mail names are fixed for 邮箱管理", async () => {
    const mail = skill("邮箱管理", { config: JSON.stringify({ env: { EMAIL_ADDRESS: "a@b.test", EMAIL_PASSWORD: "...wxyz" }, instructions: "i" }) });
    const { handlers } = skillBackend([mail]);
    handlers.get_hosted_accounts = () => [{ id: 4, name: "京东", website_url: "https://www.jd.com", status: "pending" }];
    const bridge = installBridge(handlers);
    render(<SkillsPage />);
    fireEvent.click(await screen.findByLabelText("配置 邮箱管理"));
    const dialog = screen.getByRole("dialog", { name: "技能配置" });
    expect((within(dialog).getByLabelText("变量名 1") as HTMLInputElement).readOnly).toBe(true);
    expect((within(dialog).getByLabelText("值 2") as HTMLInputElement).type).toBe("password");
    expect((within(dialog).getByLabelText("值 1") as HTMLInputElement).type).toBe("text");
    expect(within(dialog).getByText(/EMAIL_PASSWORD：邮箱授权码/)).toBeTruthy();
    fireEvent.change(within(dialog).getByRole("combobox"), { target: { value: "4" } });
    expect(within(dialog).getByText("○ 待授权 · https://www.jd.com")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("💾 保存配置"));
    await screen.findByText("配置已保存");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(JSON.parse(bridge.argsOf("update_skill_config")[0].config as string)).toEqual({
      env: { EMAIL_ADDRESS: "a@b.test", EMAIL_PASSWORD: "...wxyz" }, instructions: "i", linkedAccountId: 4,
    });
    expect(bridge.argsOf("update_skill_info")[0]).toEqual({ id: mail.id, description: null, category: null });
  });

  it("a config that does not parse opens with one empty row; a failed save keeps the dialog", async () => {
    const broken = skill("mine", { config: "{not json" });
    const { handlers } = skillBackend([broken]);
    handlers.update_skill_config = () => { throw "Failed to update skill config: disk full"; };
    installBridge(handlers);
    render(<SkillsPage />);
    fireEvent.click(await screen.findByLabelText("配置 mine"));
    const dialog = screen.getByRole("dialog", { name: "技能配置" });
    expect(within(dialog).getAllByPlaceholderText("ENV_NAME")).toHaveLength(1);
    expect((within(dialog).getByLabelText("删除变量 1") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByText("💾 保存配置"));
    expect(await screen.findByText("保存失败: Failed to update skill config: disk full")).toBeTruthy();
    expect(screen.getByRole("dialog", { name: "技能配置" })).toBeTruthy();
  });
});

describe("installing", () => {
  it("a missing dependency goes through the dependency dialog in order, and a platform skill stays disabled", async () => {
    const { handlers, skills } = skillBackend();
    const bridge = installBridge(handlers);
    render(<SkillsPage />);
    fireEvent.click(await screen.findByText(/技能市场/));
    fireEvent.click(screen.getByLabelText("安装 京东助手"));
    const dialog = await screen.findByRole("dialog", { name: "需要安装 MCP 服务" });
    expect(within(dialog).getByText("npx @playwright/mcp@latest")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("安装并继续"));
    // The text as it stands, its tab's name a link to the tab.
    const notice = await screen.findByText((_, el) => !!el?.classList.contains("outcome-text") &&
      el.textContent === "技能 \"京东助手\" 已安装，请前往「🔐 账号托管」页面完成授权后启用");
    const asked: string[] = [];
    const off = bus.on("navigate:to", (id) => asked.push(id));
    fireEvent.click(within(notice as HTMLElement).getByRole("button", { name: "「🔐 账号托管」" }));
    off();
    expect(asked).toEqual(["settings/accounts"]);
    const order = bridge.calls.map((c) => c.name).filter((n) =>
      ["add_mcp_server", "run_mcp_post_install", "start_mcp_servers", "add_skill", "add_internal_platform_account",
        "update_skill_enabled"].includes(n));
    expect(order).toEqual(["add_mcp_server", "run_mcp_post_install", "start_mcp_servers", "add_skill",
      "add_internal_platform_account", "update_skill_enabled"]);
    expect(bridge.argsOf("add_internal_platform_account")[0]).toEqual({
      platform: "skill_京东助手", name: "京东助手", url: "https://www.jd.com",
    });
    expect(skills[0].enabled).toBe(false);
    expect(JSON.parse(skills[0].config!).mcpDependencies[0].name).toBe("playwright");
    fireEvent.click(screen.getByText(/已安装 \(1\)/));
    expect(await screen.findByText("⚠️ 需要授权")).toBeTruthy();
  });

  it("a failed MCP add stops the install", async () => {
    const { handlers } = skillBackend();
    handlers.add_mcp_server = () => { throw "Failed to add MCP server: locked"; };
    const bridge = installBridge(handlers);
    render(<SkillsPage />);
    fireEvent.click(await screen.findByText(/技能市场/));
    fireEvent.click(screen.getByLabelText("安装 火车票助手"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByText("安装并继续"));
    expect(await screen.findByText("MCP 安装失败: Failed to add MCP server: locked")).toBeTruthy();
    expect(bridge.argsOf("add_skill")).toEqual([]);
  });

  it("the preview road stores the edited texts without dependencies or an account", async () => {
    const { handlers } = skillBackend([], [server("playwright", "@playwright/mcp@latest")]);
    const bridge = installBridge(handlers);
    render(<SkillsPage />);
    fireEvent.click(await screen.findByText(/技能市场/));
    fireEvent.click(screen.getByText("知乎助手"));
    const dialog = screen.getByRole("dialog", { name: "安装前预览与编辑" });
    fireEvent.change(within(dialog).getByLabelText("指令内容"), { target: { value: "只读问答" } });
    fireEvent.click(within(dialog).getByText("📥 确认安装"));
    await screen.findByText("技能 \"知乎助手\" 安装成功");
    expect(bridge.argsOf("add_skill")[0].input).toEqual({
      name: "知乎助手", description: "知乎：搜索问答、阅读文章、回答问题、发布想法、管理收藏", category: "社交媒体",
      config: JSON.stringify({ instructions: "只读问答" }),
    });
    expect(bridge.argsOf("add_internal_platform_account")).toEqual([]);
    expect(bridge.argsOf("update_skill_enabled")).toEqual([]);
  });

  it("a built-in shows the lock instead of delete; others delete after confirming", async () => {
    const { handlers } = skillBackend([skill("web-search", { category: "builtin" }), skill("mine")]);
    const bridge = installBridge(handlers);
    render(<SkillsPage />);
    await screen.findByText("web-search");
    expect(screen.getByText("🔒")).toBeTruthy();
    expect(screen.queryByLabelText("删除 web-search")).toBeNull();
    fireEvent.click(screen.getByLabelText("删除 mine"));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "确认删除" }));
    await screen.findByText("技能 \"mine\" 已删除");
    expect(screen.queryByText("mine")).toBeNull();
    expect(bridge.argsOf("delete_skill")).toHaveLength(1);
  });
});

function zipOf(files: Record<string, string>): File {
  const data = zipSync(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, utf8(v)])));
  return new File([data as BlobPart], "skills.zip", { type: "application/zip" });
}

const md = (name: string) => `---\nname: ${name}\ndescription: ${name} desc\n---\nbody of ${name}`;

describe("import dialog", () => {
  function open(initial: Skill[] = []) {
    const back = skillBackend(initial);
    const bridge = installBridge(back.handlers);
    const imported = vi.fn();
    const closed = vi.fn();
    render(<ImportDialog onImported={imported} onClose={closed} />);
    return { ...back, bridge, imported, closed };
  }

  it("a valid, an installed and a broken file leave one selectable, and the import reports one skipped", async () => {
    const { bridge, imported, closed } = open([skill("old")]);
    fireEvent.click(screen.getByText("📦 ZIP 导入"));
    fireEvent.change(screen.getByTestId("zip-input"), {
      target: { files: [zipOf({ "a/new.md": md("new"), "old.md": md("old"), "bad.md": "---\r\nname: crlf\r\n---\r\n" })] },
    });
    expect(await screen.findByText("解析到 3 个文件")).toBeTruthy();
    expect(screen.getByText("✅ 1 可导入")).toBeTruthy();
    expect(screen.getByText("⚠️ 已安装，跳过")).toBeTruthy();
    expect(screen.getByText("❌ 格式错误: 技能配置必须以 --- 开头")).toBeTruthy();
    expect(screen.getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked)).toEqual([true, false, false]);
    fireEvent.click(screen.getByText("确认导入 (1)"));
    await waitFor(() => expect(closed).toHaveBeenCalled());
    expect(imported).toHaveBeenCalledWith("成功导入 1 个技能");
    expect(bridge.argsOf("add_skill").map((a) => (a.input as { name: string }).name)).toEqual(["new"]);
  });

  it("two files with one new name: the second fails and the dialog stays open", async () => {
    const { imported, closed } = open();
    fireEvent.click(screen.getByText("📦 ZIP 导入"));
    fireEvent.change(screen.getByTestId("zip-input"), { target: { files: [zipOf({ "1.md": md("dup"), "2.md": md("dup") })] } });
    fireEvent.click(await screen.findByText("确认导入 (2)"));
    expect(await screen.findByText(/✅ 成功 1 ❌ 失败 1/)).toBeTruthy();
    expect(imported).toHaveBeenCalledWith("成功导入 1 个技能，1 个失败");
    expect(closed).not.toHaveBeenCalled();
  });

  it("skips folders and __MACOSX, and refuses a dropped file that is not .zip", async () => {
    const files = readSkillZip(zipSync({
      "dir/": new Uint8Array(), "__MACOSX/._a.md": utf8("x"), "dir/a.md": utf8(md("a")), "notes.txt": utf8("t"),
    }), new Set());
    expect(files.map((f) => [f.path, f.fileName])).toEqual([["dir/a.md", "a.md"]]);

    open();
    fireEvent.click(screen.getByText("📦 ZIP 导入"));
    fireEvent.drop(screen.getByLabelText("选择 ZIP 文件"), { dataTransfer: { files: [new File(["x"], "a.md")] } });
    expect(await screen.findByText("请上传 .zip 格式的文件")).toBeTruthy();
  });

  it.each([
    ["a broken archive", new File(["PK not really"], "x.zip"), /^ZIP 文件解析失败: /],
    ["an archive without .md files", zipOf({ "a.txt": "t" }), /^ZIP 中没有找到 \.md 文件$/],
    ["a skill file over the size limit", zipOf({ "big.md": "---\nname: b\n---\n" + "x".repeat(3 << 20) }),
      /^ZIP 文件解析失败: big\.md 超过单个文件 2 MiB 上限$/],
  ])("%s shows its error", async (_, file, text) => {
    open();
    fireEvent.click(screen.getByText("📦 ZIP 导入"));
    fireEvent.change(screen.getByTestId("zip-input"), { target: { files: [file] } });
    expect((await screen.findByRole("alert")).textContent).toMatch(text);
  });

  it("the template archive holds the two samples, both readable, and the format note", () => {
    const files = readSkillZip(templateZip(), new Set());
    expect(files.map((f) => f.candidate?.name)).toEqual(["示例技能", "写作助手"]);
  });

  it("pasted text: an error shows, an existing name stops before add_skill, and inputs stay", async () => {
    const { bridge } = open([skill("exists")]);
    fireEvent.click(screen.getByText("📋 粘贴配置"));
    const area = screen.getByLabelText("技能配置");
    fireEvent.change(area, { target: { value: "---\nname: x" } });
    fireEvent.click(screen.getByText("解析预览"));
    expect(screen.getByRole("alert").textContent).toBe("格式错误: 找不到 frontmatter 结束标记 ---");
    fireEvent.change(area, { target: { value: "---\nname: exists\n---\n" + "长".repeat(300) } });
    fireEvent.click(screen.getByText("解析预览"));
    expect(screen.getByText("✓ 解析成功")).toBeTruthy();
    expect(screen.getByText("长".repeat(200) + "...")).toBeTruthy();
    fireEvent.click(screen.getByText("确认导入"));
    expect(await screen.findByText("技能 \"exists\" 已存在")).toBeTruthy();
    expect(bridge.argsOf("add_skill")).toEqual([]);
    expect((area as HTMLTextAreaElement).value).toContain("name: exists");
  });

  it("a URL fetch failure shows on the error line and keeps the URL; imported text is never HTML", async () => {
    const { bridge } = open();
    fireEvent.change(screen.getByLabelText("技能配置链接"), { target: { value: " http://127.0.0.1:1/a.md " } });
    fireEvent.keyDown(screen.getByLabelText("技能配置链接"), { key: "Enter" });
    expect(await screen.findByText("网络请求失败: no route")).toBeTruthy();
    expect(bridge.argsOf("fetch_text_from_url")[0]).toEqual({ url: "http://127.0.0.1:1/a.md" });

    bridge.handlers.fetch_text_from_url = () => JSON.stringify({ name: "<b>x</b>", description: "<img src=x onerror=alert(1)>" });
    fireEvent.click(screen.getByText("获取"));
    expect(await screen.findByText("<b>x</b>")).toBeTruthy();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("sidebar", () => {
  it("the skills page joins when its commands answer, and probing never starts MCP servers", async () => {
    const bridge = installBridge(skillBackend().handlers);
    render(<App />);
    fireEvent.click(await screen.findByText("技能"));
    expect(await screen.findByText("⚡ 技能管理")).toBeTruthy();
    expect(bridge.calls.some((c) => c.name === "start_mcp_servers")).toBe(false);
    expect(bridge.argsOf("add_skill")).toEqual([]);
  });

  it("is hidden while a skill command is missing", async () => {
    const { handlers } = skillBackend();
    delete handlers.fetch_text_from_url;
    installBridge(handlers);
    render(<App />);
    await screen.findByLabelText("消息");
    expect(screen.queryByText("技能")).toBeNull();
  });
});
