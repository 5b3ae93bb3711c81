// The channels page: the Feishu, DingTalk and WeChat cards and the custom
// channel. Bot names, errors, status texts and addresses from outside are
// rendered as text, never as markup.
import { useCallback, useEffect, useState } from "react";
import { bus } from "../bus";
import { linkAccounts } from "../settings/AccountsLink";
import { Dialog } from "../ui";
import { wechatApi, wechatRows } from "../wechat/api";
import { Channel, channelRowsApi, channelsApi, CustomChannelStatus, PlatformStatus } from "./api";
import { CustomChannelTab } from "./CustomChannelTab";
import { CustomForm, CUSTOM_DEFAULTS, mergeCustom } from "./logic";
import { PlatformCard } from "./PlatformCard";
import { DINGTALK, FEISHU, PlatformProfile } from "./platforms";
import "./channels.css";

export const STATUS_RELOAD_MS = 30_000;

type Platform = "feishu" | "dingtalk";
const PROFILES: Record<Platform, PlatformProfile> = { feishu: FEISHU, dingtalk: DINGTALK };

interface WechatState {
  rows: Channel[];
  loggedIn: boolean;
  nickname: string | null;
}

function WechatCard({ state, onStop }: { state: WechatState; onStop: () => void }) {
  const row = state.rows[0];
  return (
    <section className="card channel-card" aria-label="💬 微信通道" data-channel="wechat">
      <div className="channel-kind muted small">💬 微信通道</div>
      <div className="card-head">
        <strong className="wrap channel-name">{row ? row.name : "我的微信"}</strong>
        <span className={state.loggedIn ? "badge accent" : "badge"}>{state.loggedIn ? "已登录" : "未登录"}</span>
      </div>
      <div className="muted">微信消息通道，扫码登录后可接收和回复消息</div>
      {state.loggedIn && state.nickname && <div className="wrap">{"账号：" + state.nickname}</div>}
      {/* One place per button: as one place, the log-in button's node became
          the stop button when the status came in, and a click on 扫码登录 at
          that moment stopped the session. */}
      <div className="toolbar wrap channel-actions">
        {state.loggedIn && <button type="button" onClick={onStop}>■ 停止</button>}
        {state.loggedIn && <button type="button" onClick={() => bus.emit("navigate:to", "wechat")}>查看详情</button>}
        {!state.loggedIn && (
          <button type="button" className="primary" onClick={() => bus.emit("navigate:to", "wechat")}>🔐 扫码登录</button>
        )}
      </div>
    </section>
  );
}

interface Loaded {
  configs: Record<Platform, { id: string; secret: string; botName: string }>;
  authorized: Record<Platform, boolean>;
}

export function ChannelsPage() {
  const [tab, setTab] = useState<"platform" | "custom">("platform");
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [statuses, setStatuses] = useState<Record<Platform, PlatformStatus | null>>({ feishu: null, dingtalk: null });
  const [wechat, setWechat] = useState<WechatState>({ rows: [], loggedIn: false, nickname: null });
  const [customForm, setCustomForm] = useState<CustomForm>({ ...CUSTOM_DEFAULTS });
  const [customStatus, setCustomStatus] = useState<CustomChannelStatus | null>(null);
  const [alertText, setAlertText] = useState<string | null>(null);

  // A status that cannot be read keeps the last one shown.
  const reloadPlatform = useCallback(async (p: Platform) => {
    try {
      const s = await PROFILES[p].getStatus();
      setStatuses((old) => ({ ...old, [p]: s }));
    } catch (e) {
      console.error("reading the " + p + " status failed", e);
    }
  }, []);

  const reloadCustom = useCallback(async () => {
    try {
      setCustomStatus(await channelsApi.getCustomChannelStatus());
    } catch (e) {
      console.error("reading the custom channel status failed", e);
    }
  }, []);

  // A row left active by an earlier run means nothing while WeChat is not
  // logged in; it is shown and stored as inactive.
  const loadWechat = useCallback(async () => {
    let rows: Channel[] = [];
    try {
      rows = wechatRows(await channelRowsApi.getChannels());
    } catch (e) {
      console.error("reading the channel rows failed", e);
    }
    let loggedIn = false;
    let nickname: string | null = null;
    try {
      const s = await wechatApi.getWechatStatus();
      loggedIn = s.running && s.logged_in;
      nickname = s.nickname;
    } catch (e) {
      console.error("reading the WeChat status failed", e);
    }
    if (!loggedIn) {
      rows = await Promise.all(rows.map(async (r) => {
        if (r.status !== "active") return r;
        await channelRowsApi.updateChannelStatus(r.id, "inactive").catch(() => {});
        return { ...r, status: "inactive" };
      }));
    }
    setWechat({ rows, loggedIn, nickname });
  }, []);

  useEffect(() => {
    let live = true;
    const platforms = (async () => {
      const [internal, feishu, dingtalk] = await Promise.all([
        channelsApi.getInternalPlatforms().catch(() => []),
        FEISHU.getConfig().catch(() => ({ id: "", secret: "", botName: "" })),
        DINGTALK.getConfig().catch(() => ({ id: "", secret: "", botName: "" })),
        reloadPlatform("feishu"),
        reloadPlatform("dingtalk"),
      ]);
      const state = (id: string) => (Array.isArray(internal) ? internal : []).find((p) => p?.id === id)?.status ?? "unauthorized";
      if (live) {
        setLoaded({
          configs: { feishu, dingtalk },
          authorized: { feishu: state("feishu") === "authorized", dingtalk: state("dingtalk") === "authorized" },
        });
      }
    })();
    const custom = channelsApi.getCustomChannelConfig().then(
      (c) => { if (live) setCustomForm(mergeCustom(c)); },
      (e) => console.error("reading the custom channel settings failed", e),
    );
    void Promise.all([loadWechat(), platforms, custom, reloadCustom()]);
    const timer = setInterval(() => {
      void reloadPlatform("feishu");
      void reloadPlatform("dingtalk");
      void reloadCustom();
    }, STATUS_RELOAD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [loadWechat, reloadCustom, reloadPlatform]);

  const stopWechat = async () => {
    try {
      await wechatApi.stopWechat();
    } catch (e) {
      console.error("stopping WeChat failed", e);
    }
    const row = wechat.rows[0];
    if (row) await channelRowsApi.updateChannelStatus(row.id, "inactive").catch(() => {});
    setWechat((w) => ({ ...w, loggedIn: false, rows: w.rows.map((r) => (r === row ? { ...r, status: "inactive" } : r)) }));
    bus.emit("wechat:logged_out");
  };

  return (
    <div className="page channels-page">
      <header className="page-head">
        <div>
          <h2>📡 消息接入</h2>
          <div className="muted small">管理消息通道，接收和回复来自各平台的消息</div>
        </div>
      </header>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "platform"} className={tab === "platform" ? "tab active" : "tab"}
          onClick={() => setTab("platform")}>📱 平台通道</button>
        <button type="button" role="tab" aria-selected={tab === "custom"} className={tab === "custom" ? "tab active" : "tab"}
          onClick={() => setTab("custom")}>
          🔗 自定义通道{customStatus?.connected && <span className="channel-dot" aria-label="已连接" />}
        </button>
      </div>
      {/* Both tabs stay mounted: a one-click setup runs for minutes and
          reports to its card. */}
      <div className="page-body" role="tabpanel" hidden={tab !== "platform"}>
        {!loaded ? <div className="muted">正在加载…</div> : (
          <div className="channel-cards">
            {(["feishu", "dingtalk"] as const).map((p) => (
              <PlatformCard key={p} profile={PROFILES[p]} status={statuses[p]} initial={loaded.configs[p]}
                authorized={loaded.authorized[p]} reloadStatus={() => reloadPlatform(p)} alert={setAlertText} />
            ))}
            <WechatCard state={wechat} onStop={() => void stopWechat()} />
          </div>
        )}
      </div>
      <div className="page-body" role="tabpanel" hidden={tab !== "custom"}>
        <CustomChannelTab form={customForm} setForm={setCustomForm} status={customStatus} reloadStatus={reloadCustom} />
      </div>
      {alertText !== null && (
        <Dialog label="提示" title="提示" actions={
          <button type="button" className="primary" onClick={() => setAlertText(null)}>确定</button>
        }>
          <div className="channel-alert">{linkAccounts(alertText)}</div>
        </Dialog>
      )}
    </div>
  );
}
