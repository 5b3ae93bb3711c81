import { useState } from "react";
import { Availability, FeatureId } from "../features";
import { AccountsPage } from "./AccountsPage";
import { AiSettings } from "./AiSettings";
import { DataReset } from "./DataReset";
import { EmbeddingSettings } from "./EmbeddingSettings";
import { ModelRegistry } from "./ModelRegistry";
import { RoutingSettings } from "./RoutingSettings";
import "./settings.css";

export const SETTINGS_SECTIONS: { id: FeatureId; title: string; Body: () => JSX.Element }[] = [
  { id: "aiSettings", title: "AI 设置", Body: AiSettings },
  { id: "models", title: "模型管理", Body: ModelRegistry },
  { id: "routing", title: "场景路由", Body: RoutingSettings },
  { id: "embedding", title: "嵌入模型", Body: EmbeddingSettings },
  { id: "accounts", title: "🔐 账号托管", Body: AccountsPage },
  { id: "data", title: "数据与重置", Body: DataReset },
];

// `section` is the tab to open with, when another page sent the user to it.
export function SettingsPage({ avail, section }: { avail: Availability; section?: string }) {
  const sections = SETTINGS_SECTIONS.filter((s) => avail[s.id]);
  const [tab, setTab] = useState(sections.find((s) => s.id === section)?.id ?? sections[0]?.id);
  const current = sections.find((s) => s.id === tab) ?? sections[0];
  return (
    <div className="page">
      <header className="page-head">
        <h2>设置</h2>
      </header>
      <div className="tabs" role="tablist">
        {sections.map((s) => (
          <button key={s.id} role="tab" aria-selected={s === current} className={s === current ? "tab active" : "tab"}
            onClick={() => setTab(s.id)}>
            {s.title}
          </button>
        ))}
      </div>
      <div className="page-body">{current && <current.Body key={current.id} />}</div>
    </div>
  );
}
