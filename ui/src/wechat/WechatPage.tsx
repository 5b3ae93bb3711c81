// The WeChat page: log in to WeChat's web page by scanning its QR code,
// then hand over to the chat page, whose loop answers the messages.
// Names, QR addresses and errors from outside are shown as text or as an
// image source, never as markup.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { bus } from "../bus";
import { Channel, channelRowsApi } from "../channels/api";
import { localStore, PENDING_LOGIN_KEY } from "../chat/tabs";
import { Dialog, Notice } from "../ui";
import { WECHAT_CHANNEL_INPUT, wechatApi, wechatRows, WechatStatus } from "./api";
import "./wechat.css";

export const LOGIN_WATCH_MS = 1500;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

type Confirm = "disconnect" | "clear";
const CONFIRM_TEXT: Record<Confirm, string> = {
  disconnect: "确定要断开微信连接吗？",
  clear: "确定要清除微信配置吗？",
};

export function WechatPage({ watchMs = LOGIN_WATCH_MS }: { watchMs?: number }) {
  const [rows, setRows] = useState<Channel[]>([]);
  const [status, setStatus] = useState<WechatStatus | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const rowsRef = useRef<Channel[]>([]);
  const watch = useRef<ReturnType<typeof setInterval>>();
  const checking = useRef(false);
  const mounted = useRef(true);

  const keepRows = (list: Channel[]) => {
    rowsRef.current = list;
    if (mounted.current) setRows(list);
  };

  const loadRows = useCallback(async () => {
    const list = wechatRows(await channelRowsApi.getChannels());
    keepRows(list);
    return list;
  }, []);

  const stopWatch = useCallback(() => {
    clearInterval(watch.current);
    watch.current = undefined;
  }, []);

  const loggedIn = useCallback(async (s: WechatStatus) => {
    const row = rowsRef.current[0];
    if (row) {
      try {
        await channelRowsApi.updateChannelStatus(row.id, "active");
        keepRows(rowsRef.current.map((r) => (r.id === row.id ? { ...r, status: "active" } : r)));
      } catch (e) {
        console.error("marking the WeChat channel active failed", e);
      }
      try {
        await channelRowsApi.addLog("info", "wechat", "微信通道 \"" + row.name + "\" 已登录成功");
      } catch (e) {
        console.error("logging the WeChat log-in failed", e);
      }
    }
    const name = s.nickname || "微信";
    try {
      localStore()?.setItem(PENDING_LOGIN_KEY, name);
    } catch (e) {
      console.error("keeping the WeChat log-in failed", e);
    }
    bus.emit("wechat:logged_in", name);
  }, []);

  // One check at a time: a check can wait seconds for the QR code, and two
  // that both see the log-in would report it twice.
  const check = useCallback(async () => {
    if (checking.current) return;
    checking.current = true;
    try {
      const s = await wechatApi.checkWechatLogin();
      if (!mounted.current) return;
      setStatus(s);
      if (s.logged_in && watch.current !== undefined) {
        stopWatch();
        setProgress(null);
        await loggedIn(s);
      }
    } catch (e) {
      console.error("checking the WeChat log-in failed", e);
    } finally {
      checking.current = false;
    }
  }, [loggedIn, stopWatch]);

  const startWatch = useCallback(() => {
    if (watch.current !== undefined) return;
    watch.current = setInterval(() => void check(), watchMs);
  }, [check, watchMs]);

  useEffect(() => {
    mounted.current = true;
    void (async () => {
      try {
        await loadRows();
      } catch (e) {
        setError("加载微信通道失败: " + errorText(e));
      }
      try {
        const s = await wechatApi.checkWechatLogin();
        if (!mounted.current) return;
        setStatus(s);
        // Back on the page while the code waits for its scan.
        if (s.running && !s.logged_in) startWatch();
      } catch {
        // no session yet: nothing to show
      }
    })();
    return () => {
      mounted.current = false;
      stopWatch();
    };
  }, [loadRows, startWatch, stopWatch]);

  const login = async () => {
    setError(null);
    setBusy(true);
    try {
      if (rowsRef.current.length === 0) {
        await channelRowsApi.addChannel(WECHAT_CHANNEL_INPUT);
        await loadRows();
      }
      setProgress("正在启动浏览器...");
      await sleep(100);
      if (!mounted.current) return;
      setProgress("正在加载微信页面...");
      const s = await wechatApi.startWechatLogin();
      if (!mounted.current) return;
      setStatus(s);
      setProgress("正在获取二维码...");
      startWatch();
    } catch (e) {
      setProgress(null);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const refresh = async () => {
    try {
      setStatus(await wechatApi.checkWechatLogin());
    } catch (e) {
      setError(errorText(e));
    }
  };

  const disconnect = async () => {
    stopWatch();
    try {
      await wechatApi.stopWechat();
      const row = rowsRef.current[0];
      if (row) {
        await channelRowsApi.updateChannelStatus(row.id, "inactive");
        keepRows(rowsRef.current.map((r) => (r.id === row.id ? { ...r, status: "inactive" } : r)));
      }
      setStatus(null);
      setProgress(null);
      bus.emit("wechat:logged_out");
    } catch (e) {
      setError("断开失败: " + errorText(e));
    }
  };

  const clear = async () => {
    stopWatch();
    try {
      await wechatApi.stopWechat();
    } catch {
      // nothing running to stop
    }
    try {
      const row = rowsRef.current[0];
      if (row) await channelRowsApi.deleteChannel(row.id);
      await loadRows();
      setStatus(null);
      setProgress(null);
      bus.emit("wechat:logged_out");
    } catch (e) {
      setError("清除失败: " + errorText(e));
    }
  };

  const row = rows[0];
  const waiting = !!status?.running && !status.logged_in;
  return (
    <div className="page wechat-page">
      <header className="page-head">
        <div>
          <h2>💬 微信</h2>
          <div className="muted small">扫码登录后，聊天页会自动接收和回复文件传输助手里的消息</div>
        </div>
      </header>
      <div className="page-body">
        <section className="card wechat-card" aria-label="微信登录">
          <div className="card-head">
            <strong className="wrap">{row ? row.name : WECHAT_CHANNEL_INPUT.name}</strong>
            <span className={status?.logged_in ? "badge accent" : "badge"}>
              {status?.logged_in ? "已登录" : waiting ? "等待扫码" : "未登录"}
            </span>
          </div>
          {status?.logged_in && (
            <p>{"已登录" + (status.nickname ? "：" + status.nickname : "")}</p>
          )}
          {waiting && (
            <div className="wechat-qr">
              {status.qr_code ? <img src={status.qr_code} alt="微信登录二维码" /> : <div className="muted">二维码加载中...</div>}
              <div className="muted small">请用手机微信扫一扫登录</div>
            </div>
          )}
          {status?.error && waiting && <div className="muted small wrap">{status.error}</div>}
          {progress && <div className="running" role="status">{progress}<span className="spinner" aria-hidden /></div>}
          {error && (
            <Notice notice={{ kind: "error", text: error }} role="alert">
              <span className="wrap">{error}</span>{" "}
              <button type="button" onClick={() => void login()}>重试</button>
            </Notice>
          )}
          <div className="toolbar wrap wechat-actions">
            {!status?.running && (
              <button type="button" className="primary" disabled={busy} onClick={() => void login()}>扫码登录</button>
            )}
            {waiting && <button type="button" onClick={() => void refresh()}>🔄 刷新二维码</button>}
            {status?.running && <button type="button" onClick={() => setConfirm("disconnect")}>断开连接</button>}
            {row && <button type="button" className="ghost" onClick={() => setConfirm("clear")}>🗑️ 清除配置</button>}
          </div>
        </section>
      </div>
      {confirm && (
        <Dialog label="确认" title={CONFIRM_TEXT[confirm]} onClose={() => setConfirm(null)} actions={<>
          <button type="button" className="ghost" onClick={() => setConfirm(null)}>取消</button>
          <button type="button" className="danger" onClick={() => {
            const what = confirm;
            setConfirm(null);
            void (what === "disconnect" ? disconnect() : clear());
          }}>确定</button>
        </>} />
      )}
    </div>
  );
}
