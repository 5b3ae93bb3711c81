// Typed wrappers over the log commands.
import { invoke } from "../bridge";

export interface LogEntry {
  id: number;
  level: string;
  source: string;
  message: string;
  created_at: string;
}

export const logsApi = {
  getLogs: (limit: number, offset: number, level: string | null) =>
    invoke<LogEntry[]>("get_logs", { limit, offset, level }),
  clearLogs: () => invoke<null>("clear_logs"),
};
