import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "../App";
import { BrainPage } from "../brain/BrainPage";
import { brainBackend, IDLE, memory } from "./brainBackend";
import { FakeBridge, fullBackend, installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

const CAPTURE = { capture: true };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

const valueOf = (e: HTMLElement) => (e as HTMLInputElement).value;
const checked = (e: HTMLElement) => (e as HTMLInputElement).checked;
const disabled = (e: HTMLElement) => (e as HTMLButtonElement).disabled;
const statusCalls = (b: FakeBridge) => b.calls.filter((c) => c.name === "get_brain_status").length;

describe("brain runs", () => {
  it.each([
    { end: "answer", settle: (d: ReturnType<typeof deferred<string>>) => d.resolve("💭 思考完成"), shown: "💭 思考完成" },
    { end: "error", settle: (d: ReturnType<typeof deferred<string>>) => d.reject("AI 未启用"), shown: "AI 未启用" },
  ])("polls the status while a run lasts and stops with its $end", async ({ settle, shown }) => {
    const run = deferred<string>();
    let status = IDLE;
    const b = installBridge(brainBackend({
      trigger_brain_action: () => run.promise,
      get_brain_status: () => status,
    }));
    render(<BrainPage avail={CAPTURE} pollMs={10} />);
    await screen.findByText("Idle");
    const cycle = screen.getByRole("button", { name: "检查待办" });
    const idleCalls = statusCalls(b);
    await new Promise((r) => setTimeout(r, 40));
    expect(statusCalls(b)).toBe(idleCalls);  // no polling before a run

    status = { ...IDLE, status: "Thinking", current_task: "检查待办事项..." };
    fireEvent.click(cycle);
    expect(b.argsOf("trigger_brain_action")).toEqual([{ action: "todo" }]);
    await screen.findByText("检查待办事项...");
    expect(screen.getByRole("status").textContent).toContain("正在运行：检查待办");
    for (const name of ["完整思考周期", "检查待办", "学习"]) expect(disabled(screen.getByRole("button", { name }))).toBe(true);
    const before = statusCalls(b);
    await waitFor(() => expect(statusCalls(b)).toBeGreaterThan(before + 2));

    status = IDLE;
    settle(run);
    expect((await screen.findByTestId("brain-answer")).textContent).toContain(shown);
    await screen.findByText("Idle");
    expect(disabled(cycle)).toBe(false);
    const after = statusCalls(b);
    await new Promise((r) => setTimeout(r, 50));
    expect(statusCalls(b)).toBe(after);
  });
});

describe("automatic run settings", () => {
  it("writes the switch and the interval as the texts the scheduler reads", async () => {
    const b = installBridge(brainBackend());
    render(<BrainPage avail={CAPTURE} />);
    const sw = await screen.findByLabelText("自动运行");
    await waitFor(() => expect(checked(sw)).toBe(true));
    fireEvent.click(sw);
    await waitFor(() => expect(checked(sw)).toBe(false));
    fireEvent.click(sw);
    await waitFor(() => expect(checked(sw)).toBe(true));

    const interval = screen.getByLabelText("间隔（分钟）");
    await waitFor(() => expect(valueOf(interval)).toBe("30"));
    fireEvent.change(interval, { target: { value: " 45 " } });
    fireEvent.click(screen.getByRole("button", { name: "保存间隔" }));
    await screen.findByText("间隔已保存：45 分钟");
    expect(b.argsOf("set_brain_config")).toEqual([
      { key: "auto_run_enabled", value: "false" },
      { key: "auto_run_enabled", value: "true" },
      { key: "auto_run_interval", value: "45" },
    ]);
  });

  it.each(["", "abc", "-5", "1.5"])("refuses the interval %j and keeps it in the field", async (bad) => {
    const b = installBridge(brainBackend());
    render(<BrainPage avail={CAPTURE} />);
    const interval = await screen.findByLabelText("间隔（分钟）");
    await waitFor(() => expect(valueOf(interval)).toBe("30"));
    fireEvent.change(interval, { target: { value: bad } });
    fireEvent.click(screen.getByRole("button", { name: "保存间隔" }));
    await screen.findByText("间隔须为不小于 0 的整数（分钟）");
    expect(valueOf(interval)).toBe(bad);
    expect(b.argsOf("set_brain_config")).toEqual([]);
  });

  it("shows a failed write's rejection text", async () => {
    installBridge(brainBackend({ set_owner_email: () => { throw "database is locked"; } }));
    render(<BrainPage avail={CAPTURE} />);
    const email = await screen.findByLabelText("主人邮箱");
    fireEvent.change(email, { target: { value: "me@example.test" } });
    fireEvent.click(screen.getByRole("button", { name: "保存邮箱" }));
    await screen.findByText("database is locked");
    expect(valueOf(email)).toBe("me@example.test");
  });
});

async function openTab(name: string) {
  fireEvent.click(screen.getByRole("tab", { name }));
}

describe("confirmed deletions", () => {
  it.each([
    { what: "memory clean-up", tab: "记忆", button: "清理", confirm: "确认清理", command: "cleanup_expired_memories",
      args: { retentionDays: 90, minImportance: 2 }, done: "已删除 4 条记忆" },
    { what: "clearing actions", tab: "思考与待办", button: "清除", confirm: "确认清除", command: "clear_brain_actions",
      args: { days: 30 }, done: "已清除 2 条行动" },
  ])("$what runs only after the second click, and not after cancelling", async ({ tab, button, confirm, command, args, done }) => {
    const b = installBridge(brainBackend());
    render(<BrainPage avail={CAPTURE} />);
    await openTab(tab);
    fireEvent.click(await screen.findByRole("button", { name: button }));
    expect(b.argsOf(command)).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("button", { name: confirm })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: button }));
    fireEvent.click(screen.getByRole("button", { name: confirm }));
    await screen.findByText(done);
    expect(b.argsOf(command)).toEqual([args]);
  });
});

describe("memories", () => {
  const HOSTILE = "<img src=x onerror=alert(1)>";

  it("renders outside texts as text, never as markup", async () => {
    installBridge(brainBackend({
      get_brain_memories: () => [memory({ content: HOSTILE, category: "<b>cat</b>" })],
      get_memory_category_tree: () => [{ id: 1, name: "<i>tree</i>", icon: null, color: null, description: null,
        memory_count: 1, total_memory_count: 1, children: [] }],
    }));
    const { container } = render(<BrainPage avail={CAPTURE} />);
    await openTab("记忆");
    expect(await screen.findByText(HOSTILE)).toBeTruthy();
    expect(screen.getByText("<b>cat</b>")).toBeTruthy();
    expect(screen.getByText("<i>tree</i>")).toBeTruthy();
    expect(container.querySelector("img, b, i")).toBeNull();
  });

  it.each([
    { what: "stored entries", parent: 1, child: 2, picked: "项目" },
    { what: "a tree derived from the texts", parent: -3, child: -2, picked: "工作-项目" },
  ])("lists by category from the tree and by prefix ($what)", async ({ parent, child, picked }) => {
    const b = installBridge(brainBackend({
      get_memory_category_tree: () => [{ id: parent, name: "工作", icon: null, color: null, description: null,
        memory_count: 0, total_memory_count: 1, children: [{ id: child, name: "项目", icon: null, color: null,
          description: null, memory_count: 1, total_memory_count: 1, children: [] }] }],
      get_memories_by_category: (a) => [memory({ id: 5, category: String(a.category), content: "按分类" })],
      get_memories_by_category_prefix: (a) => [memory({ id: 6, category: a.prefix + "-x", content: "按前缀" })],
    }));
    render(<BrainPage avail={CAPTURE} />);
    await openTab("记忆");
    const tree = screen.getByRole("complementary", { name: "分类树" });
    fireEvent.click(await within(tree).findByRole("button", { name: "展开 工作" }));
    fireEvent.click(within(tree).getByRole("button", { name: /^项目/ }));
    await screen.findByText("按分类");
    fireEvent.click(within(tree).getByRole("button", { name: /全部子分类/ }));
    await screen.findByText("按前缀");
    fireEvent.change(screen.getByLabelText("分类前缀"), { target: { value: "生活" } });
    fireEvent.click(screen.getByRole("button", { name: "查看" }));
    await waitFor(() => expect(b.argsOf("get_memories_by_category_prefix")).toEqual([{ prefix: "工作" }, { prefix: "生活" }]));
    expect(b.argsOf("get_memories_by_category")).toEqual([{ category: picked }]);
  });

  it("adds a memory and keeps the inputs when the command refuses it", async () => {
    let refuse = true;
    const b = installBridge(brainBackend({
      add_brain_memory: () => { if (refuse) throw "database is locked"; return 9; },
    }));
    render(<BrainPage avail={CAPTURE} />);
    await openTab("记忆");
    fireEvent.click(await screen.findByRole("button", { name: "添加" }));
    await screen.findByText("内容不能为空");
    fireEvent.change(screen.getByLabelText("新记忆分类"), { target: { value: "偏好" } });
    fireEvent.change(screen.getByLabelText("新记忆内容"), { target: { value: "x".repeat(100_000) } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("database is locked");
    expect(valueOf(screen.getByLabelText("新记忆内容"))).toBe("x".repeat(100_000));
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("已添加记忆 #9");
    expect(b.argsOf("add_brain_memory")[1]).toEqual({ category: "偏好", content: "x".repeat(100_000), importance: 3 });
  });

  it("shows search hits and the search's rejection text", async () => {
    installBridge(brainBackend({
      search_memories_hybrid: () => [{ memory: { id: 1, content: "命中", category: "c", importance: 3, created_at: "" },
        score: 0.5, semantic_score: 0.9, keyword_score: 0.1 }],
      search_memories_semantic: () => { throw "未配置 AI API Key，无法进行语义搜索"; },
    }));
    render(<BrainPage avail={CAPTURE} />);
    await openTab("记忆");
    fireEvent.change(await screen.findByLabelText("搜索记忆"), { target: { value: "茶" } });
    fireEvent.click(screen.getByRole("button", { name: "搜索" }));
    await screen.findByText("命中");
    fireEvent.change(screen.getByLabelText("搜索方式"), { target: { value: "semantic" } });
    fireEvent.click(screen.getByRole("button", { name: "搜索" }));
    await screen.findByText("未配置 AI API Key，无法进行语义搜索");
    expect(valueOf(screen.getByLabelText("搜索记忆"))).toBe("茶");
  });
});

describe("todos", () => {
  it("completes and deletes a todo through the commands", async () => {
    const b = installBridge(brainBackend({
      get_brain_todos: () => [{ id: 3, title: "<script>x</script>", description: null, priority: 2, status: "pending",
        source: "ai", todo_type: null, created_at: "", due_at: null }],
    }));
    render(<BrainPage avail={CAPTURE} />);
    await openTab("思考与待办");
    const row = await screen.findByTestId("todo");
    expect(within(row).getByText("<script>x</script>")).toBeTruthy();
    fireEvent.click(within(row).getByRole("button", { name: "完成" }));
    await waitFor(() => expect(b.argsOf("update_brain_todo")).toEqual([{ id: 3, status: "completed" }]));
    fireEvent.click(within(row).getByRole("button", { name: "删除" }));
    fireEvent.click(within(row).getByRole("button", { name: "确认删除" }));
    await waitFor(() => expect(b.argsOf("delete_brain_todo")).toEqual([{ id: 3 }]));
  });
});

describe("availability", () => {
  it("hides the brain page without its commands, and the capture panels without theirs", async () => {
    const full = { ...fullBackend(), ...brainBackend() };
    const cases: { handlers: Record<string, Handler>; page: boolean; capture: boolean }[] = [
      { handlers: full, page: true, capture: false },
      { handlers: { ...full, add_brain_memory: () => 1, search_memories_semantic: () => [], search_memories_hybrid: () => [] },
        page: true, capture: true },
      { handlers: Object.fromEntries(Object.entries(full).filter(([k]) => k !== "trigger_brain_action")), page: false, capture: false },
    ];
    for (const c of cases) {
      installBridge(c.handlers);
      const { unmount } = render(<App />);
      await screen.findByText("SorvaneBot 🐱");
      const nav = screen.queryByRole("button", { name: "认知中枢" });
      expect(nav !== null).toBe(c.page);
      if (nav) {
        fireEvent.click(nav);
        await screen.findByText("运行状态");
        expect(screen.queryByText("对话摘要") !== null).toBe(c.capture);
        fireEvent.click(screen.getByRole("tab", { name: "记忆" }));
        await screen.findByText("全部记忆", { selector: "h3" });
        expect(screen.queryByText("添加记忆") !== null).toBe(c.capture);
      }
      unmount();
    }
  });
});
