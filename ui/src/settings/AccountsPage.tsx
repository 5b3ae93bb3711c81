// The hosted-accounts tab: the two developer consoles, every hosted account
// and the skill platforms, each with its log-in steps. Names, addresses and
// the commands' texts are rendered as text; credentials never reach the page.
import { ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { categoryEmoji } from "../skills/logic";
import { ConfirmDelete, Dialog, errorNotice, Field, Notice, NoticeData, useAction, useNotice } from "../ui";
import {
  AccountDraft, accountInput, accountKind, lastCheckText, NEW_ACCOUNT, platformAccount, SkillPlatform,
  skillPlatforms, statusTone, statusWord,
} from "./accounts";
import { accountsApi, HostedAccount, InternalPlatform } from "./api";

const TOAST_MS = 3000;
const SKILL_PLATFORMS = skillPlatforms();

type Step = "authorize" | "capture" | "check" | "delete";
const RUNNING: Record<Step, string> = { authorize: "授权中…", capture: "保存中…", check: "检查中…", delete: "删除中…" };

interface Loaded {
  platforms: InternalPlatform[];
  accounts: HostedAccount[];
}

function StatusBadge({ status }: { status: string }) {
  const tone = statusTone(status);
  return <span className={tone ? "badge acct-status " + tone : "badge acct-status"}>{statusWord(status)}</span>;
}

// The buttons of one item; `running` is the step under way, if any.
function Steps({ label, hasAccount, running, run, canDelete }: {
  label: string; hasAccount: boolean; running: Step | null; run: (s: Step) => void; canDelete?: boolean;
}) {
  const button = (s: Step, text: string, className = "") => (
    <button type="button" className={className} disabled={running !== null} aria-label={text + " " + label}
      onClick={() => run(s)}>
      {running === s ? RUNNING[s] : text}
    </button>
  );
  return (
    <div className="toolbar wrap acct-steps">
      {button("authorize", "授权", "primary")}
      {hasAccount && button("capture", "保存登录状态")}
      {hasAccount && button("check", "检查")}
      {canDelete && button("delete", "删除", "ghost")}
    </div>
  );
}

function Item({ icon, title, status, lines, steps, outcome, onCloseOutcome, testId }: {
  icon?: string; title: string; status: string; lines: (string | null | undefined)[]; steps: ReactNode;
  outcome: NoticeData | undefined; onCloseOutcome: () => void; testId: string;
}) {
  return (
    <section className="acct-item" aria-label={title} data-account={testId}>
      <div className="acct-info">
        <div className="acct-title">
          {icon && <span className="acct-icon">{icon}</span>}
          <strong className="wrap">{title}</strong>
          <StatusBadge status={status} />
        </div>
        {lines.filter(Boolean).map((l, i) => <div key={i} className="muted small wrap">{l}</div>)}
      </div>
      {steps}
      <Notice notice={outcome} role={outcome?.kind === "error" ? "alert" : "status"} onClose={onCloseOutcome} />
    </section>
  );
}

export function AccountsPage() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [running, setRunning] = useState<Record<string, Step>>({});
  const [outcomes, setOutcomes] = useState<Record<string, NoticeData>>({});
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<HostedAccount | null>(null);
  const { notice, show: toast, clear: clearToast } = useNotice();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);

  // A list that cannot be read keeps the one shown.
  const reload = useCallback(async () => {
    const [platforms, accounts] = await Promise.allSettled([accountsApi.getInternalPlatforms(), accountsApi.getHostedAccounts()]);
    if (!mounted.current) return;
    const failed = [platforms, accounts].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    setLoadError(failed ? errorText(failed.reason) : null);
    setLoaded((old) => ({
      platforms: platforms.status === "fulfilled" ? platforms.value : old?.platforms ?? [],
      accounts: accounts.status === "fulfilled" ? accounts.value : old?.accounts ?? [],
    }));
  }, []);

  // Shown again: the user may have logged in elsewhere meanwhile.
  useEffect(() => {
    void reload();
    const onShown = () => { if (document.visibilityState === "visible") void reload(); };
    window.addEventListener("focus", onShown);
    document.addEventListener("visibilitychange", onShown);
    return () => {
      window.removeEventListener("focus", onShown);
      document.removeEventListener("visibilitychange", onShown);
    };
  }, [reload]);

  const setOutcome = (key: string, o: NoticeData | null) =>
    setOutcomes((all) => {
      const next = { ...all };
      if (o) next[key] = o;
      else delete next[key];
      return next;
    });

  // A step has ended: the lists are read again and the item is free. False
  // when the tab has gone meanwhile.
  const settle = async (key: string) => {
    await reload();
    if (!mounted.current) return false;
    setRunning((r) => {
      const next = { ...r };
      delete next[key];
      return next;
    });
    return true;
  };

  // One step of one item: its button shows the step while it runs, its
  // answer or error stays under the item, and the lists are read again.
  const step = async (key: string, s: Step, id: () => Promise<number>) => {
    if (running[key]) return;
    setRunning((r) => ({ ...r, [key]: s }));
    setOutcome(key, null);
    let outcome: NoticeData;
    try {
      const account = await id();
      if (s === "authorize") {
        outcome = { kind: "success", text: (await accountsApi.authorizeHostedAccount(account)).message };
      } else if (s === "capture") {
        const r = await accountsApi.captureBrowserCredentials(account);
        outcome = { kind: "success", text: r.message + "\n" + r.credentials_preview };
      } else {
        const r = await accountsApi.checkAccountAvailability(account);
        outcome = { kind: r.available ? "success" : "error", text: r.message };
      }
    } catch (e) {
      outcome = { kind: "error", text: errorText(e) };
    }
    if (await settle(key)) setOutcome(key, outcome);
  };

  const remove = async (a: HostedAccount) => {
    setDeleting(null);
    const key = "a:" + a.id;
    setRunning((r) => ({ ...r, [key]: "delete" }));
    try {
      await accountsApi.deleteHostedAccount(a.id);
      toast("success", "账号 \"" + a.name + "\" 已删除", TOAST_MS);
    } catch (e) {
      toast("error", "删除失败: " + errorText(e));
    }
    await settle(key);
  };

  if (!loaded) return loadError ? <Notice notice={errorNotice(loadError)} role="alert" /> : <div className="muted">正在加载…</div>;
  const { platforms, accounts } = loaded;
  const byId = (id: number | null) => (id === null ? undefined : accounts.find((a) => a.id === id));

  const itemProps = (key: string) => ({
    outcome: outcomes[key], onCloseOutcome: () => setOutcome(key, null), testId: key,
  });

  return (
    <div className="acct-page">
      <div className="muted small">在浏览器中登录一次并保存登录状态，助手和一键配置即可以您的身份访问这些网站；登录状态只保存在本机。</div>
      <Notice notice={errorNotice(loadError)} role="alert" />

      <section className="acct-section" aria-label="内部平台">
        <h3>🏢 内部平台</h3>
        <div className="acct-cards">
          {platforms.map((p) => {
            const key = "p:" + p.id;
            const account = byId(p.account_id);
            return (
              <Item key={key} icon={p.icon} title={p.name} status={p.status} {...itemProps(key)}
                lines={[p.description, p.url, p.account_id !== null ? lastCheckText(account) : null]}
                steps={
                  <Steps label={p.name} hasAccount={p.account_id !== null} running={running[key] ?? null}
                    run={(s) => void step(key, s, async () => p.account_id ?? accountsApi.addInternalPlatformAccount(p.id))} />
                } />
            );
          })}
        </div>
      </section>

      <section className="acct-section" aria-label="托管账号">
        <div className="acct-section-head">
          <h3>👤 托管账号</h3>
          <button type="button" className="primary" onClick={() => setAdding(true)}>➕ 添加账号</button>
        </div>
        {accounts.length === 0 ? (
          <div className="muted acct-empty">暂无托管账号，点击「添加账号」添加需要登录的网站</div>
        ) : (
          <div className="acct-list">
            {accounts.map((a) => {
              const key = "a:" + a.id;
              return (
                <Item key={key} title={a.name} status={a.status} {...itemProps(key)}
                  lines={[a.website_url, accountKind(a), lastCheckText(a)]}
                  steps={
                    <Steps label={a.name} hasAccount running={running[key] ?? null} canDelete
                      run={(s) => (s === "delete" ? setDeleting(a) : void step(key, s, async () => a.id))} />
                  } />
              );
            })}
          </div>
        )}
      </section>

      <section className="acct-section" aria-label="技能平台">
        <h3>🧩 技能平台</h3>
        <div className="muted small">技能市场中需要登录网站的技能；授权后，关联此账号的技能可直接使用登录状态。</div>
        {SKILL_PLATFORMS.map(([category, items]) => (
          <div className="acct-group" key={category}>
            <div className="sk-group-head"><span>{categoryEmoji(category)}</span><span>{category}</span>
              <span className="muted small">{items.length}</span></div>
            <div className="acct-cards">
              {items.map((sp) => <SkillPlatformItem key={sp.key} platform={sp} accounts={accounts} running={running}
                itemProps={itemProps} step={step} />)}
            </div>
          </div>
        ))}
      </section>

      {adding && (
        <AddAccountDialog onClose={() => setAdding(false)} onAdded={(name) => {
          setAdding(false);
          toast("success", "账号 \"" + name + "\" 已添加", TOAST_MS);
          void reload();
        }} />
      )}

      {deleting && (
        <ConfirmDelete question={"确定要删除托管账号 " + deleting.name + " 吗？"}
          warning="保存的登录状态将一并删除，此操作不可恢复"
          onCancel={() => setDeleting(null)} onConfirm={() => void remove(deleting)} />
      )}

      <Notice notice={notice} role="status" floating onClose={clearToast} />
    </div>
  );
}

function SkillPlatformItem({ platform: sp, accounts, running, itemProps, step }: {
  platform: SkillPlatform; accounts: HostedAccount[]; running: Record<string, Step>;
  itemProps: (key: string) => { outcome: NoticeData | undefined; onCloseOutcome: () => void; testId: string };
  step: (key: string, s: Step, id: () => Promise<number>) => Promise<void>;
}) {
  const key = "s:" + sp.key;
  const account = platformAccount(accounts, sp.key);
  return (
    <Item icon={sp.emoji} title={sp.name} status={account?.status ?? "unauthorized"} {...itemProps(key)}
      lines={[sp.url, lastCheckText(account)]}
      steps={
        <Steps label={sp.name} hasAccount={!!account} running={running[key] ?? null}
          run={(s) => void step(key, s, async () => account?.id ?? accountsApi.addInternalPlatformAccount(sp.key, sp.name, sp.url))} />
      } />
  );
}

function AddAccountDialog({ onClose, onAdded }: { onClose: () => void; onAdded: (name: string) => void }) {
  const [d, setD] = useState<AccountDraft>(NEW_ACCOUNT);
  const save = useAction();
  const set = (patch: Partial<AccountDraft>) => setD({ ...d, ...patch });
  const submit = async () => {
    let name = "";
    const ok = await save.run(async () => {
      const input = accountInput(d);
      name = input.name;
      await accountsApi.addHostedAccount(input);
    });
    if (ok) onAdded(name);
  };
  return (
    <Dialog label="添加账号" icon="👤" title="添加账号" subtitle="添加需要登录的网站，添加后点击「授权」在浏览器中登录" actions={<>
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      <button type="button" className="primary" disabled={save.busy} onClick={() => void submit()}>
        {save.busy ? "添加中..." : "➕ 添加"}
      </button>
    </>}>
      <Field label="账号名称">
        <input aria-label="账号名称" value={d.name} placeholder="例：我的淘宝" onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <Field label="网站地址" hint="登录页的地址：授权时在浏览器中打开，检查时加载此页面">
        <input aria-label="网站地址" value={d.website_url} placeholder="https://example.com/login" spellCheck={false}
          onChange={(e) => set({ website_url: e.target.value })} />
      </Field>
      <div className="row">
        <Field label="账号类型">
          <select aria-label="账号类型" value={d.account_type}
            onChange={(e) => set({ account_type: e.target.value as AccountDraft["account_type"] })}>
            <option value="custom">自定义账号</option>
            <option value="internal">内部账号</option>
          </select>
        </Field>
        <Field label="平台标识" hint="内部账号的平台，如 feishu；自定义账号可留空">
          <input aria-label="平台标识" value={d.platform} spellCheck={false} onChange={(e) => set({ platform: e.target.value })} />
        </Field>
      </div>
      <Notice notice={save.outcome} role="alert" />
    </Dialog>
  );
}
