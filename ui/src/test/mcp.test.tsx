import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import packageCases from "../../../tests/fixtures/mcp_package_names.json";
import { App } from "../App";
import { McpServer, RuntimeStatus } from "../mcp/api";
import { appendLog, envFromRows, envFromValues, extractPackageName, isPresetInstalled, LOG_LIMIT } from "../mcp/logic";
import { MCP_PRESETS } from "../mcp/presets";
import { McpPage } from "../mcp/McpPage";
import { fullBackend, installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

function server(over: Partial<McpServer>): McpServer {
  return {
    id: 1, name: "filesystem", description: "本地文件", server_type: "stdio", command: "npx",
    args: "-y @modelcontextprotocol/server-filesystem /home/me/Documents", env: null, working_dir: null,
    enabled: true, status: "disconnected", config: null, is_builtin: false, created_at: "", updated_at: "", ...over,
  };
}

const ALL_PRESENT: RuntimeStatus = { nodejs: "v20.11.0", python: "3.12.2", npx: "10.2.4", uvx: "0.5.0" };

const needs = (key: string): Handler => (a) => {
  if (a[key] === undefined) throw "invalid args";
  return null;
};

// The MCP page's commands, each refusing a call without its required key as
// the router does.
function mcpBackend(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    get_mcp_servers: () => [],
    check_runtime_environment: () => ALL_PRESENT,
    get_mcp_tools: () => [],
    get_mcp_resources: () => [],
    get_mcp_prompts: () => [],
    download_runtime: (a) => { needs("runtime")(a); return "✅ " + a.runtime + " 下载并解压成功！"; },
    install_mcp_server: (a) => { needs("input")(a); return 7; },
    update_mcp_server_enabled: needs("id"),
    start_mcp_servers: () => 2,
    update_mcp_server: needs("id"),
    uninstall_mcp_package: (a) => { needs("command")(a); return "✅ 已卸载 pkg"; },
    delete_mcp_server: needs("id"),
    ...over,
  };
}

const type = (label: string, value: string, within_?: HTMLElement) =>
  fireEvent.change((within_ ? within(within_) : screen).getByLabelText(label), { target: { value } });

describe("runtime panel", () => {
  const cases: { what: string; status: RuntimeStatus; buttons: [string, string, string][] }[] = [
    { what: "everything present", status: ALL_PRESENT, buttons: [] },
    {
      what: "nothing present", status: { nodejs: null, python: null, npx: null, uvx: null },
      buttons: [["nodejs", "📥 下载", "nodejs"], ["npx", "📥 下载 Node.js", "nodejs"], ["python", "📥 下载", "python"],
        ["uvx", "📥 下载", "uv"]],
    },
    { what: "node without npx", status: { ...ALL_PRESENT, npx: null }, buttons: [] },
    { what: "npx without node", status: { ...ALL_PRESENT, nodejs: null }, buttons: [["nodejs", "📥 下载", "nodejs"]] },
    { what: "no uvx", status: { ...ALL_PRESENT, uvx: null }, buttons: [["uvx", "📥 下载", "uv"]] },
  ];
  for (const c of cases) {
    it(`offers downloads by the rows' rules: ${c.what}`, async () => {
      const bridge = installBridge(mcpBackend({ check_runtime_environment: () => c.status }));
      render(<McpPage />);
      await screen.findByText("🔧 运行环境");
      for (const field of ["nodejs", "npx", "python", "uvx"]) {
        const row = document.querySelector(`[data-runtime=${field}]`) as HTMLElement;
        const want = c.buttons.find((b) => b[0] === field);
        const button = within(row).queryByRole("button");
        expect(row.textContent).toContain(c.status[field as keyof RuntimeStatus] ? "✅ " : "⚠️ 未安装");
        if (!want) {
          expect(button, field).toBeNull();
          continue;
        }
        expect(button?.textContent).toBe(want[1]);
        fireEvent.click(button!);
        await waitFor(() => expect(bridge.argsOf("download_runtime").slice(-1)[0]).toEqual({ runtime: want[2] }));
        await screen.findByText(`✅ ${want[2]} 下载并解压成功！`);
      }
    });
  }

  it("disables every button while one download runs, logs its last ten messages and reloads after", async () => {
    let finish: (v: string) => void = () => {};
    let checks = 0;
    const bridge = installBridge(mcpBackend({
      check_runtime_environment: () => (++checks === 1 ? { nodejs: null, python: null, npx: null, uvx: null } : ALL_PRESENT),
      download_runtime: () => new Promise<string>((resolve) => { finish = resolve; }),
    }));
    render(<McpPage />);
    fireEvent.click(await screen.findByText("📥 下载 Node.js"));
    expect(await screen.findByText("正在下载 nodejs，请稍候...")).toBeTruthy();
    expect(screen.getByText("安装日志 - nodejs")).toBeTruthy();
    expect(screen.getByText("等待输出...")).toBeTruthy();
    const buttons = document.querySelectorAll("[data-runtime] button");
    expect(buttons).toHaveLength(4);
    buttons.forEach((b) => expect((b as HTMLButtonElement).disabled).toBe(true));
    expect([...buttons].filter((b) => b.textContent === "下载中...")).toHaveLength(2);

    for (let i = 1; i <= 11; i++) {
      bridge.emit(i % 2 ? "download-progress" : "install-progress", { runtime: "nodejs", status: "output", message: `line ${i}` });
    }
    const log = screen.getByLabelText("安装日志");
    expect(log.textContent).not.toContain("line 1line");
    expect(within(log).queryByText("line 1")).toBeNull();
    expect(within(log).getByText("line 2")).toBeTruthy();
    expect(within(log).getByText("line 11")).toBeTruthy();

    await act(async () => finish("✅ nodejs 下载并解压成功！"));
    await screen.findByText("✅ nodejs 下载并解压成功！");
    await waitFor(() => expect(screen.queryByText("安装日志 - nodejs")).toBeNull());
    expect(checks).toBe(2);
    expect(document.querySelectorAll("[data-runtime] button")).toHaveLength(0);
  });

  it("shows a failed download as its toast", async () => {
    installBridge(mcpBackend({
      check_runtime_environment: () => ({ ...ALL_PRESENT, python: null }),
      download_runtime: () => { throw "下载失败: HTTP 404 Not Found"; },
    }));
    render(<McpPage />);
    fireEvent.click(await screen.findByText("📥 下载"));
    expect(await screen.findByText("下载失败: 下载失败: HTTP 404 Not Found")).toBeTruthy();
  });

  it("the log keeps only its last texts", () => {
    let log: string[] = [];
    for (let i = 0; i < 25; i++) log = appendLog(log, String(i));
    expect(log).toHaveLength(LOG_LIMIT);
    expect(log[0]).toBe("15");
    expect(log[log.length - 1]).toBe("24");
  });

  it("stops listening when the page closes", async () => {
    const bridge = installBridge(mcpBackend());
    const { unmount } = render(<McpPage />);
    await screen.findByText("🔧 运行环境");
    expect(bridge.listenerCount("download-progress")).toBe(1);
    expect(bridge.listenerCount("install-progress")).toBe(1);
    unmount();
    expect(bridge.listenerCount("download-progress")).toBe(0);
    expect(bridge.listenerCount("install-progress")).toBe(0);
  });
});

describe("presets", () => {
  const github = MCP_PRESETS.find((p) => p.name === "GitHub")!;
  it("count as installed by name ignoring case, or by equal trimmed args", () => {
    const cases: [Partial<McpServer>, boolean][] = [
      [{ name: "github", args: "other" }, true],
      [{ name: "GITHUB", args: null }, true],
      [{ name: "my-gh", args: "  -y @modelcontextprotocol/server-github \t" }, true],
      [{ name: "my-gh", args: "-y  @modelcontextprotocol/server-github" }, false],
      [{ name: "GitHub Enterprise", args: "-y @modelcontextprotocol/server-github-enterprise" }, false],
    ];
    for (const [s, installed] of cases) expect(isPresetInstalled(github, [server(s)]), JSON.stringify(s)).toBe(installed);
  });

  it("the list holds 18 presets in six categories, each through npx and needing Node.js first", () => {
    expect(MCP_PRESETS).toHaveLength(18);
    expect(new Set(MCP_PRESETS.map((p) => p.category)).size).toBe(6);
    for (const p of MCP_PRESETS) {
      expect(p.command).toBe("npx");
      expect(p.requirements[0]).toBe("Node.js 18+");
      expect(p.args.startsWith("-y ")).toBe(true);
    }
  });

  it("the market hides installed presets and the search sql shows the three databases", async () => {
    installBridge(mcpBackend({ get_mcp_servers: () => [server({ name: "github", args: "x" })] }));
    render(<McpPage />);
    fireEvent.click(await screen.findByText("服务市场 (17)"));
    expect(screen.queryByText("GitHub")).toBeNull();
    type("搜索服务", "  SQL ");
    const groups = document.querySelectorAll(".mcp-group");
    expect(groups).toHaveLength(1);
    expect(groups[0].getAttribute("aria-label")).toBe("数据库");
    expect([...groups[0].querySelectorAll("[data-preset]")].map((e) => e.getAttribute("data-preset")))
      .toEqual(["SQLite", "PostgreSQL", "MySQL"]);
    type("搜索服务", "没有这种服务");
    expect(screen.getByText("未找到匹配的服务")).toBeTruthy();
    type("搜索服务", "");
    fireEvent.click(screen.getByText("云服务", { selector: "button.chip" }));
    expect([...document.querySelectorAll("[data-preset]")].map((e) => e.getAttribute("data-preset")))
      .toEqual(["Google Drive", "AWS 知识库检索"]);
    fireEvent.click(screen.getByText("云服务", { selector: "button.chip" }));
    expect(document.querySelectorAll("[data-preset]")).toHaveLength(17);
  });

  it("an env dialog left empty installs with env null; typed values are trimmed", async () => {
    const bridge = installBridge(mcpBackend());
    render(<McpPage />);
    fireEvent.click(await screen.findByText("服务市场 (18)"));
    fireEvent.click(screen.getByText("GitLab"));
    const detail = screen.getByRole("dialog", { name: "MCP 服务详情" });
    expect(within(detail).getByText("✓ 查看 CI/CD 状态")).toBeTruthy();
    expect(within(detail).getByText("npx -y @modelcontextprotocol/server-gitlab")).toBeTruthy();
    fireEvent.click(within(detail).getByText("⚙️ 配置并安装"));
    const dialog = screen.getByRole("dialog", { name: "配置环境变量" });
    expect(within(dialog).getByText("安装 GitLab 需要配置以下环境变量")).toBeTruthy();
    expect((within(dialog).getByLabelText("GITLAB_PERSONAL_ACCESS_TOKEN") as HTMLInputElement).type).toBe("password");
    fireEvent.click(within(dialog).getByText("📥 安装服务"));
    await screen.findByText('MCP 服务 "GitLab" 安装成功');
    expect(bridge.argsOf("install_mcp_server")[0]).toEqual({
      input: {
        name: "GitLab", description: MCP_PRESETS[4].description, server_type: "stdio", command: "npx",
        args: "-y @modelcontextprotocol/server-gitlab", env: null, working_dir: null, config: null,
      },
    });
    expect(bridge.calls.filter((c) => c.name === "get_mcp_servers")).toHaveLength(2);

    fireEvent.click(screen.getByText("GitHub"));
    fireEvent.click(screen.getByText("⚙️ 配置并安装"));
    type("GITHUB_PERSONAL_ACCESS_TOKEN", "  ghp_x  ");
    fireEvent.click(screen.getByText("📥 安装服务"));
    await waitFor(() => expect(bridge.argsOf("install_mcp_server")).toHaveLength(2));
    expect((bridge.argsOf("install_mcp_server")[1].input as { env: string }).env).toBe('{"GITHUB_PERSONAL_ACCESS_TOKEN":"ghp_x"}');
  });

  it("a preset without variables installs at once, and a failure is its toast", async () => {
    installBridge(mcpBackend({ install_mcp_server: () => { throw "无法启动命令 'npx': No such file or directory"; } }));
    render(<McpPage />);
    fireEvent.click(await screen.findByText("服务市场 (18)"));
    fireEvent.click(screen.getByLabelText("安装 SQLite"));
    expect(await screen.findByText("安装失败: 无法启动命令 'npx': No such file or directory")).toBeTruthy();
  });
});

describe("environment rows", () => {
  it("build an object of the keyed rows, or null", () => {
    expect(envFromRows([{ key: "", value: "" }])).toBeNull();
    expect(envFromRows([{ key: "  ", value: "x" }])).toBeNull();
    expect(envFromRows([{ key: " A ", value: " v " }, { key: "", value: "lost" }, { key: "B", value: "" }]))
      .toBe('{"A":" v ","B":""}');
    expect(envFromValues({ A: "  ", B: " b " })).toBe('{"B":"b"}');
    expect(envFromValues({})).toBeNull();
  });

  it("the configuration dialog keeps masked values unless retyped and fixes declared keys", async () => {
    const gh = server({
      id: 4, name: "GitHub", args: "-y @modelcontextprotocol/server-github",
      env: '{"GITHUB_PERSONAL_ACCESS_TOKEN":"ghp_...wxyz","EXTRA":"1"}',
    });
    const bridge = installBridge(mcpBackend({ get_mcp_servers: () => [gh] }));
    render(<McpPage />);
    fireEvent.click(await screen.findByLabelText("配置 GitHub"));
    const dialog = screen.getByRole("dialog", { name: "服务配置" });
    expect((within(dialog).getByLabelText("变量名 1") as HTMLInputElement).readOnly).toBe(true);
    expect((within(dialog).getByLabelText("变量名 2") as HTMLInputElement).readOnly).toBe(false);
    expect((within(dialog).getByLabelText("变量值 1") as HTMLInputElement).type).toBe("password");
    expect(within(dialog).getByText("💡 GitHub 个人访问令牌，需要 repo 权限")).toBeTruthy();
    type("描述", "我的 GitHub", dialog);
    fireEvent.click(within(dialog).getByText("保存"));
    await screen.findByText("配置已保存");
    expect(bridge.argsOf("update_mcp_server")[0]).toEqual({
      id: 4,
      input: {
        name: "GitHub", description: "我的 GitHub", server_type: "stdio", command: "npx",
        args: "-y @modelcontextprotocol/server-github", env: '{"GITHUB_PERSONAL_ACCESS_TOKEN":"ghp_...wxyz","EXTRA":"1"}',
        working_dir: null, config: null,
      },
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("我的 GitHub")).toBeTruthy();
  });

  it("declared variables missing from the stored env are added, and unparsable env gives one empty row", async () => {
    installBridge(mcpBackend({
      get_mcp_servers: () => [
        server({ id: 1, name: "Sentry", env: '{"OTHER":"x"}' }),
        server({ id: 2, name: "custom", env: "not json" }),
      ],
    }));
    render(<McpPage />);
    fireEvent.click(await screen.findByLabelText("配置 Sentry"));
    let dialog = screen.getByRole("dialog", { name: "服务配置" });
    expect([1, 2, 3].map((i) => (within(dialog).getByLabelText(`变量名 ${i}`) as HTMLInputElement).value))
      .toEqual(["OTHER", "SENTRY_AUTH_TOKEN", "SENTRY_ORG"]);
    expect((within(dialog).getByLabelText("变量值 2") as HTMLInputElement).placeholder).toBe("输入值");
    fireEvent.click(within(dialog).getByText("取消"));
    fireEvent.click(screen.getByLabelText("配置 custom"));
    dialog = screen.getByRole("dialog", { name: "服务配置" });
    expect(within(dialog).queryByLabelText("变量名 2")).toBeNull();
    expect((within(dialog).getByLabelText("变量名 1") as HTMLInputElement).value).toBe("");
    expect((within(dialog).getByText("×", { selector: ".mcp-env-fields button" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("delete dialog", () => {
  it("names the package that the uninstall removes, by the back end's own table of cases", () => {
    for (const c of packageCases) expect(extractPackageName(c.command, c.args), `${c.command} ${c.args}`).toBe(c.package);
  });

  const cases: { command: string; args: string | null; ticked: boolean; shown: string | null }[] = [
    { command: "npx", args: "-y @modelcontextprotocol/server-filesystem /home/me/Documents", ticked: true,
      shown: " (npx @modelcontextprotocol/server-filesystem) " },
    { command: "/usr/local/bin/npx", args: "-y pkg", ticked: true, shown: " (/usr/local/bin/npx pkg) " },
    { command: "UVX", args: "mcp-server-fetch", ticked: true, shown: " (UVX mcp-server-fetch) " },
    { command: "uv", args: "tool run --from a b", ticked: true, shown: " (uv a) " },
    { command: "node", args: "server.js --port 3", ticked: false, shown: null },
    { command: "npx", args: null, ticked: true, shown: null },
  ];
  for (const c of cases) {
    it(`starts ticked for runners only and names the package: ${c.command} ${c.args}`, async () => {
      installBridge(mcpBackend({ get_mcp_servers: () => [server({ command: c.command, args: c.args })] }));
      render(<McpPage />);
      fireEvent.click(await screen.findByLabelText("删除 filesystem"));
      const dialog = screen.getByRole("dialog", { name: "确认删除" });
      expect(within(dialog).getByText("确定要删除 MCP 服务 filesystem 吗？")).toBeTruthy();
      expect((within(dialog).getByLabelText("同时卸载本地包") as HTMLInputElement).checked).toBe(c.ticked);
      const note = dialog.querySelector("label.check .muted");
      expect(note?.textContent ?? null).toBe(c.shown);
    });
  }

  it("uninstalls, then deletes, and names the note in the toast", async () => {
    const bridge = installBridge(mcpBackend({ get_mcp_servers: () => [server({})] }));
    render(<McpPage />);
    fireEvent.click(await screen.findByLabelText("删除 filesystem"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("删除"));
    await screen.findByText('MCP 服务 "filesystem" 已删除 (✅ 已卸载 pkg)');
    expect(bridge.argsOf("uninstall_mcp_package")).toEqual([
      { command: "npx", args: "-y @modelcontextprotocol/server-filesystem /home/me/Documents" }]);
    expect(bridge.argsOf("delete_mcp_server")).toEqual([{ id: 1 }]);
    expect(screen.getByText("暂无已安装的 MCP 服务")).toBeTruthy();
  });

  it("a failed uninstall becomes the note, and a failed delete its toast", async () => {
    const bridge = installBridge(mcpBackend({
      get_mcp_servers: () => [server({ id: 2, name: "a" }), server({ id: 3, name: "b", command: "node" })],
      uninstall_mcp_package: () => { throw "卸载超时（60秒）"; },
      delete_mcp_server: (a) => { if (a.id === 3) throw "Failed to delete MCP server: gone"; return null; },
    }));
    render(<McpPage />);
    fireEvent.click(await screen.findByLabelText("删除 a"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("删除"));
    await screen.findByText('MCP 服务 "a" 已删除 (卸载失败: 卸载超时（60秒）)');
    fireEvent.click(screen.getByLabelText("删除 b"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("删除"));
    await screen.findByText("删除失败: Failed to delete MCP server: gone");
    expect(bridge.argsOf("uninstall_mcp_package")).toHaveLength(1);
  });
});

describe("installed servers", () => {
  it("shows counts, command lines and outside text as text", async () => {
    installBridge(mcpBackend({
      get_mcp_servers: () => [
        server({ id: 1, name: "文件系统", description: null }),
        server({ id: 2, name: "<img src=x onerror=alert(1)>", server_type: "http", command: "http://127.0.0.1:9/mcp",
          args: null, enabled: false, is_builtin: true, description: "<b>bold</b>" }),
      ],
      get_mcp_tools: () => [{ server: "文件系统", name: "read" }, { server: "文件系统", name: "write" }, { server: "x", name: "y" }],
      get_mcp_prompts: () => [{ server: "文件系统", name: "p" }],
    }));
    render(<McpPage />);
    expect(await screen.findByText("共 2 个服务，1 个已启用")).toBeTruthy();
    const fsCard = document.querySelector('[data-server="文件系统"]') as HTMLElement;
    expect(within(fsCard).getByText("📁")).toBeTruthy();
    expect(within(fsCard).getByText("暂无描述")).toBeTruthy();
    expect(fsCard.querySelector(".mcp-counts")?.textContent).toBe(" 🛠️ 2 💬 1");
    expect(within(fsCard).getByText("npx -y @modelcontextprotocol/server-filesystem /home/me/Documents")).toBeTruthy();
    const http = document.querySelector("[data-server^='<img']") as HTMLElement;
    expect(http.querySelector("img")).toBeNull();
    expect(http.querySelector("b")).toBeNull();
    expect(within(http).getByText("<b>bold</b>")).toBeTruthy();
    expect(within(http).getByText("🌐 http://127.0.0.1:9/mcp")).toBeTruthy();
    expect(within(http).getByText("HTTP")).toBeTruthy();
    expect(within(http).getByText("○ 禁用")).toBeTruthy();
    expect(within(http).getByText("🔒")).toBeTruthy();
    expect(within(http).queryByText("🗑️")).toBeNull();
  });

  it("enabling starts the servers; disabling only updates; a failed switch is its toast", async () => {
    const bridge = installBridge(mcpBackend({
      get_mcp_servers: () => [server({ id: 1, name: "on" }), server({ id: 2, name: "off", enabled: false })],
      update_mcp_server_enabled: (a) => { if (a.id === 9) throw "x"; return null; },
    }));
    render(<McpPage />);
    fireEvent.click(await screen.findByLabelText("启用 on"));
    await waitFor(() => expect(bridge.argsOf("update_mcp_server_enabled")).toEqual([{ id: 1, enabled: false }]));
    expect(bridge.calls.filter((c) => c.name === "start_mcp_servers")).toHaveLength(0);
    fireEvent.click(screen.getByLabelText("启用 off"));
    await waitFor(() => expect(bridge.calls.filter((c) => c.name === "start_mcp_servers")).toHaveLength(1));
    expect(bridge.argsOf("update_mcp_server_enabled")[1]).toEqual({ id: 2, enabled: true });
    expect(screen.getByText("共 2 个服务，1 个已启用")).toBeTruthy();

    bridge.handlers.update_mcp_server_enabled = () => { throw "Failed to update MCP server: locked"; };
    fireEvent.click(screen.getByLabelText("启用 on"));
    expect(await screen.findByText("切换失败: Failed to update MCP server: locked")).toBeTruthy();
  });

  it("a failed load is its toast and the loading view ends", async () => {
    installBridge(mcpBackend({ get_mcp_servers: () => { throw "database is locked"; } }));
    render(<McpPage />);
    expect(await screen.findByText("加载失败: database is locked")).toBeTruthy();
    expect(screen.queryByText("加载中...")).toBeNull();
  });
});

describe("custom server", () => {
  it("refuses an empty name or command, and installs the form's fields", async () => {
    const bridge = installBridge(mcpBackend());
    render(<McpPage />);
    fireEvent.click(await screen.findByText("➕ 自定义服务"));
    const dialog = screen.getByRole("dialog", { name: "添加 MCP 服务" });
    type("名称", "mine", dialog);
    type("命令", "   ", dialog);
    fireEvent.click(within(dialog).getByText("添加"));
    // A toast floats at the end of the document, above the dialog's overlay.
    const refused = (await screen.findByText("请填写名称和命令")).closest(".outcome")!;
    expect(refused.classList.contains("floating")).toBe(true);
    expect(refused.parentElement).toBe(document.body);
    expect(bridge.argsOf("install_mcp_server")).toHaveLength(0);

    type("命令", "node", dialog);
    type("参数", "server.js --stdio", dialog);
    type("变量名 1", " TOKEN ", dialog);
    type("变量值 1", "secret", dialog);
    fireEvent.click(within(dialog).getByText("添加"));
    await screen.findByText('MCP 服务 "mine" 安装成功');
    expect(bridge.argsOf("install_mcp_server")[0]).toEqual({
      input: {
        name: "mine", description: null, server_type: "stdio", command: "node", args: "server.js --stdio",
        env: '{"TOKEN":"secret"}', working_dir: null, config: null,
      },
    });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("availability", () => {
  it("the page joins the sidebar without starting servers", async () => {
    const bridge = installBridge(fullBackend(mcpBackend()));
    render(<App />);
    fireEvent.click(await screen.findByText("MCP 服务"));
    expect(await screen.findByText("🔌 MCP 服务")).toBeTruthy();
    expect(bridge.calls.some((c) => c.name === "start_mcp_servers")).toBe(false);
    expect(bridge.argsOf("download_runtime")).toHaveLength(0);
    expect(bridge.argsOf("delete_mcp_server")).toHaveLength(0);
  });

  it("stays hidden when the back end lacks the commands", async () => {
    installBridge(fullBackend());
    render(<App />);
    await screen.findByText("聊天");
    expect(screen.queryByText("MCP 服务")).toBeNull();
  });
});
