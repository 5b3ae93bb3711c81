import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ScheduledPage } from "../scheduled/ScheduledPage";
import { ScheduledTask } from "../scheduled/api";
import { installBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

function task(over: Partial<ScheduledTask>): ScheduledTask {
  return { id: 1, name: "日报", task_type: "interval", schedule: "30m", prompt: "总结今天", enabled: true, last_run: null,
    next_run: null, last_result: null, run_count: 0, created_at: "", updated_at: "", ...over };
}

function backend(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    get_scheduled_tasks: () => [],
    add_scheduled_task: () => 1,
    update_scheduled_task: () => null,
    update_scheduled_task_enabled: () => null,
    delete_scheduled_task: () => null,
    run_scheduled_task_now: () => "完成",
    get_scheduler_config: () => ({ allow_ai_schedule: true }),
    save_scheduler_config: () => null,
    get_cron_jobs: () => [],
    add_cron_job: () => 1,
    update_cron_job_enabled: () => null,
    delete_cron_job: () => null,
    ...over,
  };
}

// The test runner's environment; TZ is read by every Date call.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const valueOf = (e: HTMLElement) => (e as HTMLInputElement).value;

describe("task list", () => {
  const saved = env.TZ;
  afterEach(() => { env.TZ = saved; });

  it.each([
    { tz: "Asia/Shanghai", shown: "2026-03-01 09:30:00" },
    { tz: "America/New_York", shown: "2026-02-28 20:30:00" },
    { tz: "UTC", shown: "2026-03-01 01:30:00" },
  ])("shows a UTC next run in local time ($tz)", async ({ tz, shown }) => {
    env.TZ = tz;
    installBridge(backend({
      get_scheduled_tasks: () => [task({ next_run: "2026-03-01T01:30:00+00:00", last_run: "2026-03-01T01:00:00+00:00" }),
        task({ id: 2, name: "无时间", next_run: null })],
    }));
    render(<ScheduledPage cron />);
    const rows = await screen.findAllByTestId("task-row");
    expect(within(rows[0]).getByTestId("next-run").textContent).toBe(shown);
    expect(within(rows[1]).getByTestId("next-run").textContent).toBe("未排期");
  });

  it("renders names, prompts and results as text", async () => {
    installBridge(backend({
      get_scheduled_tasks: () => [task({ name: "<img src=x onerror=alert(1)>", prompt: "<b>p</b>", last_result: "<i>r</i>" })],
    }));
    const { container } = render(<ScheduledPage cron />);
    await screen.findByText("<img src=x onerror=alert(1)>");
    screen.getByText("<b>p</b>");
    screen.getByText("<i>r</i>");
    expect(container.querySelector("img, b, i")).toBeNull();
  });

  it("switches, deletes after confirming, and runs a task now", async () => {
    let finish!: (v: string) => void;
    const b = installBridge(backend({
      get_scheduled_tasks: () => [task({ id: 4 })],
      run_scheduled_task_now: () => new Promise((res) => { finish = res; }),
    }));
    render(<ScheduledPage cron />);
    fireEvent.click(await screen.findByLabelText("启用 日报"));
    await waitFor(() => expect(b.argsOf("update_scheduled_task_enabled")).toEqual([{ id: 4, enabled: false }]));

    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(b.argsOf("delete_scheduled_task")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    await waitFor(() => expect(b.argsOf("delete_scheduled_task")).toEqual([{ id: 4 }]));

    const run = screen.getByRole("button", { name: "立即运行" });
    fireEvent.click(run);
    await screen.findByText("正在运行任务…");
    expect((run as HTMLButtonElement).disabled).toBe(true);
    finish("<b>peer answer</b>");
    expect((await screen.findByTestId("run-answer")).textContent).toBe("日报：<b>peer answer</b>");
    expect((run as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows run-now's rejection text unchanged", async () => {
    installBridge(backend({
      get_scheduled_tasks: () => [task({})],
      run_scheduled_task_now: () => { throw "AI 未启用"; },
    }));
    render(<ScheduledPage cron />);
    fireEvent.click(await screen.findByRole("button", { name: "立即运行" }));
    expect((await screen.findByTestId("run-answer")).textContent).toBe("日报：AI 未启用");
  });
});

describe("task form", () => {
  it("adds a task with its type, and keeps the inputs when the command refuses", async () => {
    let refuse = true;
    const b = installBridge(backend({
      add_scheduled_task: () => { if (refuse) throw "Failed to add scheduled task: database is locked"; return 3; },
    }));
    render(<ScheduledPage cron={false} />);
    fireEvent.click(screen.getByRole("button", { name: "新建任务" }));
    const form = screen.getByRole("region", { name: "新建任务" });
    fireEvent.click(within(form).getByRole("button", { name: "添加" }));
    await within(form).findByText("名称不能为空");
    fireEvent.change(within(form).getByLabelText("任务名称"), { target: { value: "晨报" } });
    fireEvent.change(within(form).getByLabelText("任务类型"), { target: { value: "cron" } });
    within(form).getByText(/every day at HH:MM/);
    within(form).getByText(/任务没有下次运行时间，不会运行/);
    fireEvent.change(within(form).getByLabelText("计划"), { target: { value: "every day at 08:00" } });
    fireEvent.change(within(form).getByLabelText("任务内容"), { target: { value: "看新闻" } });
    fireEvent.click(within(form).getByRole("button", { name: "添加" }));
    await within(form).findByText("Failed to add scheduled task: database is locked");
    expect(valueOf(within(form).getByLabelText("计划"))).toBe("every day at 08:00");
    refuse = false;
    fireEvent.click(within(form).getByRole("button", { name: "添加" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "新建任务" })).toBeNull());
    expect(b.argsOf("add_scheduled_task")[1]).toEqual({
      input: { name: "晨报", task_type: "cron", schedule: "every day at 08:00", prompt: "看新闻" },
    });
  });

  it("edits a task in place", async () => {
    const b = installBridge(backend({ get_scheduled_tasks: () => [task({ id: 8, task_type: "once", schedule: "2026-06-02 09:00" })] }));
    render(<ScheduledPage cron={false} />);
    fireEvent.click(await screen.findByRole("button", { name: "编辑" }));
    const form = screen.getByRole("region", { name: "编辑任务" });
    expect(valueOf(within(form).getByLabelText("计划"))).toBe("2026-06-02 09:00");
    fireEvent.change(within(form).getByLabelText("计划"), { target: { value: "2026-06-03 10:00" } });
    fireEvent.click(within(form).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(b.argsOf("update_scheduled_task")).toEqual([{
      id: 8, input: { name: "日报", task_type: "once", schedule: "2026-06-03 10:00", prompt: "总结今天" },
    }]));
  });
});

describe("permission and cron jobs", () => {
  it("saves the agent's scheduling permission", async () => {
    const b = installBridge(backend());
    render(<ScheduledPage cron={false} />);
    const box = await screen.findByLabelText("允许 AI 创建定时任务");
    await waitFor(() => expect((box as HTMLInputElement).checked).toBe(true));
    fireEvent.click(box);
    await waitFor(() => expect((box as HTMLInputElement).checked).toBe(false));
    expect(b.argsOf("save_scheduler_config")).toEqual([{ config: { allow_ai_schedule: false } }]);
  });

  it("lists cron jobs as stored only, and adds one", async () => {
    const b = installBridge(backend({
      get_cron_jobs: () => [{ id: 2, name: "备份", schedule: "0 3 * * *", command: "backup.sh", enabled: true,
        last_run: null, next_run: null, created_at: "", updated_at: "" }],
    }));
    render(<ScheduledPage cron />);
    await screen.findByText("备份");
    screen.getByText("Cron 作业只会被保存，不会被执行。");
    fireEvent.change(screen.getByLabelText("作业名称"), { target: { value: "清理" } });
    fireEvent.change(screen.getByLabelText("作业计划"), { target: { value: "0 4 * * *" } });
    fireEvent.change(screen.getByLabelText("作业命令"), { target: { value: "clean.sh" } });
    fireEvent.click(screen.getByRole("button", { name: "添加作业" }));
    await waitFor(() => expect(b.argsOf("add_cron_job")).toEqual([{ input: { name: "清理", schedule: "0 4 * * *", command: "clean.sh" } }]));
  });
});
