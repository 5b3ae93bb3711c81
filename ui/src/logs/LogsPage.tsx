import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { ConfirmButton, errorNotice, formatTime, Notice } from "../ui";
import { LogEntry, logsApi } from "./api";
import "./logs.css";

export const PAGE_SIZE = 50;

const LEVELS: { value: string; label: string }[] = [
  { value: "", label: "全部级别" },
  { value: "debug", label: "调试 debug" },
  { value: "info", label: "信息 info" },
  { value: "warn", label: "警告 warn" },
  { value: "error", label: "错误 error" },
];

export function LogsPage() {
  const [level, setLevel] = useState("");
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState<LogEntry[] | null>(null);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  // One row beyond the page tells whether a next page exists. Only the
  // answer to the newest request is shown.
  const load = useCallback(async () => {
    const seq = ++latest.current;
    try {
      const got = await logsApi.getLogs(PAGE_SIZE + 1, page * PAGE_SIZE, level || null);
      if (seq !== latest.current) return;
      setRows(got.slice(0, PAGE_SIZE));
      setMore(got.length > PAGE_SIZE);
      setError(null);
    } catch (e) {
      if (seq === latest.current) setError(errorText(e));
    }
  }, [level, page]);

  useEffect(() => {
    void load();
  }, [load]);

  const clear = async () => {
    try {
      await logsApi.clearLogs();
      if (page === 0) await load();
      else setPage(0);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="page">
      <header className="page-head">
        <h2>日志</h2>
        <div className="toolbar">
          <select aria-label="级别" value={level} onChange={(e) => { setLevel(e.target.value); setPage(0); }}>
            {LEVELS.map((l) => <option key={l.value} value={l.value}>{l.label}</option>)}
          </select>
          <button type="button" className="ghost" onClick={() => void load()}>刷新</button>
          <ConfirmButton className="ghost" confirmText="确认清空" onConfirm={() => void clear()}>清空日志</ConfirmButton>
        </div>
      </header>
      <Notice notice={errorNotice(error)} />
      <div className="page-body">
        {rows && rows.length === 0 && <div className="muted">没有日志。</div>}
        {rows && rows.length > 0 && (
          <table className="grid logs">
            <thead>
              <tr><th>时间</th><th>级别</th><th>来源</th><th>内容</th></tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.id}>
                  <td className="nowrap">{formatTime(r.created_at)}</td>
                  <td><span className={"level level-" + r.level}>{r.level}</span></td>
                  <td>{r.source}</td>
                  <td className="message">{r.message}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <footer className="pager">
        <button type="button" disabled={page === 0} onClick={() => setPage(page - 1)}>上一页</button>
        <span>第 {page + 1} 页</span>
        <button type="button" disabled={!more} onClick={() => setPage(page + 1)}>下一页</button>
      </footer>
    </div>
  );
}
