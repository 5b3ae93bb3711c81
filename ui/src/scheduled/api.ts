// Typed wrappers over the scheduled-task, cron-job and scheduler-setting
// commands.
import { invoke } from "../bridge";

export type TaskType = "once" | "cron" | "interval";

export interface ScheduledTask {
  id: number;
  name: string;
  task_type: string;
  schedule: string;
  prompt: string;
  enabled: boolean;
  last_run: string | null;
  next_run: string | null;
  last_result: string | null;
  run_count: number;
  created_at: string;
  updated_at: string;
}

export interface ScheduledTaskInput {
  name: string;
  task_type: TaskType;
  schedule: string;
  prompt: string;
}

export interface CronJob {
  id: number;
  name: string;
  schedule: string;
  command: string;
  enabled: boolean;
  last_run: string | null;
  next_run: string | null;
  created_at: string;
  updated_at: string;
}

export interface CronJobInput {
  name: string;
  schedule: string;
  command: string;
}

export interface SchedulerConfig {
  allow_ai_schedule: boolean;
}

export const scheduledApi = {
  getTasks: () => invoke<ScheduledTask[]>("get_scheduled_tasks"),
  addTask: (input: ScheduledTaskInput) => invoke<number>("add_scheduled_task", { input }),
  updateTask: (id: number, input: ScheduledTaskInput) => invoke<null>("update_scheduled_task", { id, input }),
  setTaskEnabled: (id: number, enabled: boolean) => invoke<null>("update_scheduled_task_enabled", { id, enabled }),
  deleteTask: (id: number) => invoke<null>("delete_scheduled_task", { id }),
  runNow: (id: number) => invoke<string>("run_scheduled_task_now", { id }),
  getConfig: () => invoke<SchedulerConfig>("get_scheduler_config"),
  saveConfig: (config: SchedulerConfig) => invoke<null>("save_scheduler_config", { config }),

  getCronJobs: () => invoke<CronJob[]>("get_cron_jobs"),
  addCronJob: (input: CronJobInput) => invoke<number>("add_cron_job", { input }),
  setCronJobEnabled: (id: number, enabled: boolean) => invoke<null>("update_cron_job_enabled", { id, enabled }),
  deleteCronJob: (id: number) => invoke<null>("delete_cron_job", { id }),
};

// What the scheduler reads in each type's schedule, as rules.
export const SCHEDULE_HELP: Record<TaskType, { title: string; rules: string[] }> = {
  once: {
    title: "单次",
    rules: [
      "YYYY-MM-DD HH:MM 或 YYYY-MM-DD HH:MM:SS：本机时区的时间，例如 2026-06-02 09:00",
      "带时区的时间，例如 2026-06-02T09:00:00+08:00",
      "已经过去的时间：在调度器下一次检查时运行",
    ],
  },
  cron: {
    title: "周期",
    rules: [
      "every day at HH:MM：每天本机时间 HH:MM（小时 0–23，分钟 0–59）",
      "every hour：每小时",
      "every N minutes / every N hours：每 N 分钟 / 小时，N 须大于 0",
      "其他写法：一小时后运行",
    ],
  },
  interval: {
    title: "间隔",
    rules: [
      "30 或 30m：30 分钟",
      "2h：2 小时；1d：1 天；45s：45 秒",
      "数量须为大于 0 的整数（不支持 1.5h、1w）",
    ],
  },
};
