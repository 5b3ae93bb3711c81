// Small building blocks shared by the pages.
import { ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { errorText } from "./bridge";

export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}

// A key field. A masked key from the back end is shown as it is (it reveals
// nothing) and stays unchanged unless the user types a new one, so saving
// sends the masked text back as it came.
export function KeyInput({ value, onChange, placeholder, label }: {
  value: string; onChange: (v: string) => void; placeholder?: string; label?: string;
}) {
  const [shown, setShown] = useState(false);
  return (
    <span className="key-input">
      <input
        type={shown || value.includes("...") ? "text" : "password"}
        value={value}
        aria-label={label}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="ghost" onClick={() => setShown(!shown)}>
        {shown ? "隐藏" : "显示"}
      </button>
    </span>
  );
}

// A button that asks once more before doing something that cannot be undone.
export function ConfirmButton({ children, confirmText, onConfirm, disabled, className }: {
  children: ReactNode; confirmText: string; onConfirm: () => void; disabled?: boolean; className?: string;
}) {
  const [asking, setAsking] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  if (!asking) {
    return (
      <button type="button" className={className} disabled={disabled} onClick={() => {
        setAsking(true);
        timer.current = setTimeout(() => setAsking(false), 4000);
      }}>
        {children}
      </button>
    );
  }
  return (
    <span className="confirm">
      <button type="button" className="danger" onClick={() => {
        clearTimeout(timer.current);
        setAsking(false);
        onConfirm();
      }}>
        {confirmText}
      </button>
      <button type="button" className="ghost" onClick={() => setAsking(false)}>取消</button>
    </span>
  );
}

export type NoticeKind = "success" | "error" | "info";
export interface NoticeData {
  kind: NoticeKind;
  text: string;
}

export const errorNotice = (text: string | null | undefined): NoticeData | null =>
  text ? { kind: "error", text } : null;

// The one way a page tells the user how something went. The role is what a
// screen reader hears: "status" for outcomes, "alert" for failures that stop
// a step, none for lines that are part of the page. A notice with onClose
// goes away on a click; a floating one (a toast) sits at the bottom of the
// window above any open dialog: it is drawn at the end of the document,
// outside every page's layers, and its layer is above the dialogs' overlay.
export function Notice({ notice, role, onClose, floating, testId, children }: {
  notice: NoticeData | null | undefined; role?: "status" | "alert"; onClose?: () => void; floating?: boolean;
  testId?: string; children?: ReactNode;
}) {
  if (!notice) return null;
  const className = ["outcome", notice.kind, floating && "floating", onClose && "closable"].filter(Boolean).join(" ");
  const body = children ?? notice.text;
  const shown = (
    <div className={className} role={role} data-testid={testId} onClick={onClose}>
      {onClose ? <>
        <div className="outcome-text">{body}</div>
        <button type="button" className="ghost" aria-label="关闭提示" onClick={(e) => { e.stopPropagation(); onClose(); }}>×</button>
      </> : body}
    </div>
  );
  return floating ? createPortal(shown, document.body) : shown;
}

// A notice that the next one replaces, cleared after a while when asked.
export function useNotice() {
  const [notice, setNotice] = useState<NoticeData | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = useCallback((kind: NoticeKind, text: string, clearAfterMs?: number) => {
    clearTimeout(timer.current);
    setNotice({ kind, text });
    if (clearAfterMs) timer.current = setTimeout(() => setNotice(null), clearAfterMs);
  }, []);
  const clear = useCallback(() => {
    clearTimeout(timer.current);
    setNotice(null);
  }, []);
  return { notice, show, clear };
}
export type ShowNotice = ReturnType<typeof useNotice>["show"];

// The one dialog of the interface. With onClose it can be dismissed by its
// × or a click beside it; without, only its own buttons close it.
export function Dialog({ label, icon, title, subtitle, wide, onClose, children, actions }: {
  label: string; icon?: string; title: ReactNode; subtitle?: ReactNode; wide?: boolean; onClose?: () => void;
  children?: ReactNode; actions: ReactNode;
}) {
  return (
    <div className="overlay" onClick={onClose}>
      <div className={wide ? "dialog wide" : "dialog"} role="dialog" aria-label={label}
        onClick={onClose && ((e) => e.stopPropagation())}>
        <div className="dialog-head">
          {icon && <span className="dialog-icon">{icon}</span>}
          <div className="dialog-title">
            <h3>{title}</h3>
            {subtitle && <div className="muted small">{subtitle}</div>}
          </div>
          {onClose && <button type="button" className="ghost" aria-label="关闭对话框" onClick={onClose}>×</button>}
        </div>
        <div className="dialog-body">{children}</div>
        <div className="actions">{actions}</div>
      </div>
    </div>
  );
}

// The question a page asks in its own dialog before it deletes something.
export function ConfirmDelete({ question, warning, onCancel, onConfirm }: {
  question: string; warning: string; onCancel: () => void; onConfirm: () => void;
}) {
  return (
    <Dialog label="确认删除" icon="🗑️" title="确认删除" actions={<>
      <button type="button" className="ghost" onClick={onCancel}>取消</button>
      <button type="button" className="danger" onClick={onConfirm}>确认删除</button>
    </>}>
      <div className="wrap">{question}</div>
      <div className="muted small">{warning}</div>
    </Dialog>
  );
}

// Loads a value once and on demand; the error is kept as text.
export function useLoad<T>(load: () => Promise<T>) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const loader = useRef(load);
  loader.current = load;
  const reload = useCallback(async () => {
    try {
      const v = await loader.current();
      setData(v);
      setError(null);
      return v;
    } catch (e) {
      setError(errorText(e));
      return undefined;
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, reload, setData };
}

// Runs an action, keeping "busy" while it runs and its outcome afterwards.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<NoticeData | null>(null);
  const run = useCallback(async <T,>(action: () => Promise<T>, okText?: (v: T) => string) => {
    setBusy(true);
    setOutcome(null);
    try {
      const v = await action();
      if (okText) setOutcome({ kind: "success", text: okText(v) });
      return true;
    } catch (e) {
      setOutcome({ kind: "error", text: errorText(e) });
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, outcome, setOutcome, run };
}

export function formatTime(rfc3339: string): string {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return rfc3339;
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
