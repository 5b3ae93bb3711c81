import { ReactNode } from "react";

export function Dialog({ label, icon, title, subtitle, children, actions, wide }: {
  label: string; icon?: string; title: ReactNode; subtitle?: ReactNode; children?: ReactNode; actions: ReactNode;
  wide?: boolean;
}) {
  return (
    <div className="sk-overlay">
      <div className={wide ? "sk-dialog wide" : "sk-dialog"} role="dialog" aria-label={label}>
        <div className="sk-dialog-head">
          {icon && <span className="sk-emoji">{icon}</span>}
          <div>
            <h3>{title}</h3>
            {subtitle && <div className="muted small">{subtitle}</div>}
          </div>
        </div>
        <div className="sk-dialog-body">{children}</div>
        <div className="actions">{actions}</div>
      </div>
    </div>
  );
}

export type NoticeKind = "success" | "error" | "info";
export interface Notice {
  kind: NoticeKind;
  text: string;
}

export function NoticeBar({ notice, onClose }: { notice: Notice | null; onClose: () => void }) {
  if (!notice) return null;
  return (
    <div className={"sk-notice " + notice.kind} role="status">
      <span>{notice.text}</span>
      <button type="button" className="ghost" aria-label="关闭提示" onClick={onClose}>×</button>
    </div>
  );
}
