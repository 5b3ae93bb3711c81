// Small building blocks shared by the pages.
import { ReactNode, useCallback, useEffect, useRef, useState } from "react";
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

export type Outcome = { ok: boolean; text: string } | null;

export function OutcomeLine({ outcome }: { outcome: Outcome }) {
  if (!outcome) return null;
  return (
    <div className={outcome.ok ? "outcome ok" : "outcome error"} role="status">
      {outcome.text}
    </div>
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
  const [outcome, setOutcome] = useState<Outcome>(null);
  const run = useCallback(async <T,>(action: () => Promise<T>, okText?: (v: T) => string) => {
    setBusy(true);
    setOutcome(null);
    try {
      const v = await action();
      if (okText) setOutcome({ ok: true, text: okText(v) });
      return true;
    } catch (e) {
      setOutcome({ ok: false, text: errorText(e) });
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
