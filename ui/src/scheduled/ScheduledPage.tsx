import { useState } from "react";
import { errorText } from "../bridge";
import { ConfirmButton, errorNotice, Field, formatTime, Notice, NoticeData, useAction, useLoad } from "../ui";
import {
  CronJob, SCHEDULE_HELP, scheduledApi, ScheduledTask, ScheduledTaskInput, TaskType,
} from "./api";
import "./scheduled.css";

const TYPES: TaskType[] = ["once", "cron", "interval"];
const EMPTY: ScheduledTaskInput = { name: "", task_type: "interval", schedule: "", prompt: "" };

const typeTitle = (t: string) => SCHEDULE_HELP[t as TaskType]?.title ?? t;
const when = (t: string | null) => (t ? formatTime(t) : "—");

export function ScheduledPage({ cron }: { cron: boolean }) {
  const tasks = useLoad(scheduledApi.getTasks);
  const [editing, setEditing] = useState<ScheduledTask | "new" | null>(null);
  const [running, setRunning] = useState<number | null>(null);
  const [answer, setAnswer] = useState<NoticeData & { name: string } | null>(null);
  const act = useAction();

  const runNow = async (t: ScheduledTask) => {
    setRunning(t.id);
    setAnswer(null);
    try {
      setAnswer({ kind: "success", text: await scheduledApi.runNow(t.id), name: t.name });
    } catch (e) {
      setAnswer({ kind: "error", text: errorText(e), name: t.name });
    } finally {
      setRunning(null);
      void tasks.reload();
    }
  };

  const change = async (action: () => Promise<unknown>) => {
    if (await act.run(action)) await tasks.reload();
  };

  return (
    <div className="page scheduled">
      <header className="page-head">
        <h2>定时任务</h2>
        <div className="toolbar">
          <button type="button" className="ghost" onClick={() => void tasks.reload()}>刷新</button>
          <button type="button" onClick={() => setEditing("new")}>新建任务</button>
        </div>
      </header>
      <div className="page-body">
        <Permission />
        {editing && (
          <TaskForm key={editing === "new" ? "new" : editing.id} task={editing === "new" ? null : editing}
            onDone={() => { setEditing(null); void tasks.reload(); }} onCancel={() => setEditing(null)} />
        )}
        <Notice notice={act.outcome} role="status" />
        <Notice notice={errorNotice(tasks.error)} />
        {running !== null && (
          <div className="running" role="status"><span className="spinner" aria-hidden />正在运行任务…</div>
        )}
        <Notice notice={answer && { kind: answer.kind, text: answer.name + "：" + answer.text }} testId="run-answer" />
        {tasks.data?.length === 0 && <div className="muted">还没有定时任务。</div>}
        {tasks.data && tasks.data.length > 0 && (
          <table className="grid tasks">
            <thead>
              <tr>
                <th>名称</th><th>类型</th><th>计划</th><th>启用</th><th>下次运行</th><th>上次运行</th><th>上次结果</th>
                <th>次数</th><th />
              </tr>
            </thead>
            <tbody>
              {tasks.data.map((t) => (
                <tr key={t.id} data-testid="task-row">
                  <td>{t.name}<div className="small muted prompt">{t.prompt}</div></td>
                  <td>{typeTitle(t.task_type)}</td>
                  <td className="nowrap">{t.schedule}</td>
                  <td>
                    <input type="checkbox" aria-label={"启用 " + t.name} checked={t.enabled} disabled={act.busy}
                      onChange={(e) => void change(() => scheduledApi.setTaskEnabled(t.id, e.target.checked))} />
                  </td>
                  <td className="nowrap" data-testid="next-run">{t.next_run ? formatTime(t.next_run) : "未排期"}</td>
                  <td className="nowrap">{when(t.last_run)}</td>
                  <td className="message">{t.last_result ?? "—"}</td>
                  <td>{t.run_count}</td>
                  <td>
                    <span className="cell-actions">
                      <button type="button" className="ghost" disabled={running !== null}
                        onClick={() => void runNow(t)}>立即运行</button>
                      <button type="button" className="ghost" onClick={() => setEditing(t)}>编辑</button>
                      <ConfirmButton className="ghost" confirmText="确认删除" disabled={act.busy}
                        onConfirm={() => void change(() => scheduledApi.deleteTask(t.id))}>删除</ConfirmButton>
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {cron && <CronJobs />}
      </div>
    </div>
  );
}

function TaskForm({ task, onDone, onCancel }: { task: ScheduledTask | null; onDone: () => void; onCancel: () => void }) {
  const [input, setInput] = useState<ScheduledTaskInput>(
    task ? { name: task.name, task_type: (TYPES.includes(task.task_type as TaskType) ? task.task_type : "once") as TaskType,
      schedule: task.schedule, prompt: task.prompt } : EMPTY);
  const act = useAction();
  const set = (k: keyof ScheduledTaskInput, v: string) => setInput({ ...input, [k]: v });
  const help = SCHEDULE_HELP[input.task_type];

  const save = async () => {
    if (!input.name.trim()) return act.setOutcome({ kind: "error", text: "名称不能为空" });
    if (!input.schedule.trim()) return act.setOutcome({ kind: "error", text: "计划不能为空" });
    if (!input.prompt.trim()) return act.setOutcome({ kind: "error", text: "任务内容不能为空" });
    const ok = await act.run(() => (task ? scheduledApi.updateTask(task.id, input) : scheduledApi.addTask(input)));
    if (ok) onDone();
  };

  return (
    <section className="card" aria-label={task ? "编辑任务" : "新建任务"}>
      <h3>{task ? "编辑任务" : "新建任务"}</h3>
      <div className="row">
        <Field label="名称"><input aria-label="任务名称" value={input.name} onChange={(e) => set("name", e.target.value)} /></Field>
        <Field label="类型">
          <select aria-label="任务类型" value={input.task_type} onChange={(e) => set("task_type", e.target.value)}>
            {TYPES.map((t) => <option key={t} value={t}>{SCHEDULE_HELP[t].title}（{t}）</option>)}
          </select>
        </Field>
        <Field label="计划"><input aria-label="计划" value={input.schedule} onChange={(e) => set("schedule", e.target.value)} /></Field>
      </div>
      <div className="small muted">
        {help.title}任务的计划写法：
        <ul className="sched-help">{help.rules.map((r) => <li key={r}>{r}</li>)}</ul>
        无法得出时间的写法不会报错，但任务没有下次运行时间，不会运行。
      </div>
      <Field label="任务内容（交给 AI 执行的提示）">
        <textarea aria-label="任务内容" rows={3} value={input.prompt} onChange={(e) => set("prompt", e.target.value)} />
      </Field>
      <div className="toolbar">
        <button type="button" disabled={act.busy} onClick={() => void save()}>{task ? "保存" : "添加"}</button>
        <button type="button" className="ghost" onClick={onCancel}>取消</button>
      </div>
      <Notice notice={act.outcome} role="status" />
    </section>
  );
}

function Permission() {
  const config = useLoad(scheduledApi.getConfig);
  const act = useAction();
  const allowed = config.data?.allow_ai_schedule;
  return (
    <section className="card">
      <label className="check">
        <input type="checkbox" aria-label="允许 AI 创建定时任务" checked={allowed ?? false}
          disabled={allowed === undefined || act.busy}
          onChange={(e) => {
            const on = e.target.checked;
            void act.run(() => scheduledApi.saveConfig({ allow_ai_schedule: on })).then((ok) => {
              if (ok) config.setData({ allow_ai_schedule: on });
            });
          }} />
        <span>允许 AI 在对话中创建定时任务</span>
      </label>
      <Notice notice={errorNotice(config.error)} />
      <Notice notice={act.outcome} role="status" />
    </section>
  );
}

function CronJobs() {
  const jobs = useLoad(scheduledApi.getCronJobs);
  const [input, setInput] = useState({ name: "", schedule: "", command: "" });
  const act = useAction();
  const change = async (action: () => Promise<unknown>) => {
    if (await act.run(action)) await jobs.reload();
  };
  const add = async () => {
    if (!input.name.trim() || !input.schedule.trim() || !input.command.trim())
      return act.setOutcome({ kind: "error", text: "名称、计划和命令都不能为空" });
    if (await act.run(() => scheduledApi.addCronJob(input))) {
      setInput({ name: "", schedule: "", command: "" });
      await jobs.reload();
    }
  };
  return (
    <section className="card">
      <h3>Cron 作业</h3>
      <p className="small muted">Cron 作业只会被保存，不会被执行。</p>
      <div className="toolbar wrap">
        <input aria-label="作业名称" placeholder="名称" value={input.name} onChange={(e) => setInput({ ...input, name: e.target.value })} />
        <input aria-label="作业计划" placeholder="计划" value={input.schedule} onChange={(e) => setInput({ ...input, schedule: e.target.value })} />
        <input aria-label="作业命令" placeholder="命令" value={input.command} onChange={(e) => setInput({ ...input, command: e.target.value })} />
        <button type="button" disabled={act.busy} onClick={() => void add()}>添加作业</button>
      </div>
      <Notice notice={act.outcome} role="status" />
      <Notice notice={errorNotice(jobs.error)} />
      {jobs.data?.length === 0 && <div className="muted">没有 Cron 作业。</div>}
      <ul className="plain">
        {jobs.data?.map((j: CronJob) => (
          <li key={j.id} className="todo">
            <input type="checkbox" aria-label={"启用作业 " + j.name} checked={j.enabled} disabled={act.busy}
              onChange={(e) => void change(() => scheduledApi.setCronJobEnabled(j.id, e.target.checked))} />
            <span className="todo-title">{j.name}</span> <span className="badge">{j.schedule}</span>
            <code className="small">{j.command}</code>
            <span className="cell-actions">
              <ConfirmButton className="ghost" confirmText="确认删除" disabled={act.busy}
                onConfirm={() => void change(() => scheduledApi.deleteCronJob(j.id))}>删除</ConfirmButton>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
