import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { errorNotice, Notice, useAction, useLoad } from "../ui";
import { AutoRouteResult, RoutingMode, settingsApi } from "./api";

export const SCENARIO_LABELS: Record<string, string> = {
  chat: "日常对话",
  logic_processing: "深度推理",
  image_recognition: "图像识别",
  image_generation: "图像生成",
  voice_recognition: "语音识别",
  voice_generation: "语音合成",
  brain_thinking: "自主思考",
  scheduled: "定时任务",
  code_writing: "代码编写",
};

function ManualRouting() {
  const routes = useLoad(settingsApi.getModelRouting);
  const models = useLoad(settingsApi.getAiModels);
  const action = useAction();
  const change = (scenario: string, value: string) =>
    action.run(async () => {
      await settingsApi.setModelRouting(scenario, value === "" ? null : Number(value));
      await routes.reload();
    });
  const error = routes.error ?? models.error;
  return (
    <div>
      <Notice notice={errorNotice(error)} />
      {routes.data && (
        <table className="grid">
          <thead>
            <tr><th>场景</th><th>使用的模型</th></tr>
          </thead>
          <tbody>
            {routes.data.map((r) => (
              <tr key={r.scenario}>
                <td>
                  {SCENARIO_LABELS[r.scenario] ?? r.scenario}
                  <span className="muted small"> {r.scenario}</span>
                </td>
                <td>
                  <select aria-label={"场景 " + r.scenario} value={r.model_id === null ? "" : String(r.model_id)}
                    disabled={action.busy} onChange={(e) => change(r.scenario, e.target.value)}>
                    <option value="">默认模型</option>
                    {r.model_id !== null && !models.data?.some((m) => m.id === r.model_id) && (
                      <option value={String(r.model_id)}>{r.model_name ?? "#" + r.model_id}</option>
                    )}
                    {models.data?.map((m) => <option key={m.id} value={String(m.id)}>{m.name}</option>)}
                  </select>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Notice notice={action.outcome} role="status" />
    </div>
  );
}

function AutoRouting() {
  const cached = useLoad(settingsApi.getAutoRouteResult);
  const [result, setResult] = useState<AutoRouteResult | null>(null);
  const action = useAction();
  useEffect(() => {
    if (cached.data !== undefined) setResult(cached.data);
  }, [cached.data]);
  const run = () => action.run(async () => setResult(await settingsApi.triggerAutoRouting()), () => "自动分配完成，路由表已更新");
  return (
    <div>
      <p className="muted">由默认模型根据已注册模型的特点为各类任务分配模型（至少需要 2 个模型），结果会写入路由表。</p>
      <Notice notice={errorNotice(cached.error)} />
      {result ? (
        <table className="grid">
          <thead>
            <tr><th>任务类型</th><th>说明</th><th>分配模型</th><th>理由</th></tr>
          </thead>
          <tbody>
            {result.assignments.map((a, i) => {
              const type = result.task_types.find((t) => t.key === a.scenario);
              return (
                <tr key={i}>
                  <td>{type?.label ?? SCENARIO_LABELS[a.scenario] ?? a.scenario}<span className="muted small"> {a.scenario}</span></td>
                  <td>{type?.description ?? ""}</td>
                  <td>{a.model_name}</td>
                  <td className="wrap">{a.reason}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        cached.data === null && <div className="muted">还没有自动分配的结果。</div>
      )}
      <Notice notice={action.outcome} role="status" />
      <div className="actions">
        <button type="button" className="primary" disabled={action.busy} onClick={run}>
          {action.busy ? "正在分配…" : result ? "重新自动分配" : "开始自动分配"}
        </button>
      </div>
    </div>
  );
}

export function RoutingSettings() {
  const mode = useLoad(settingsApi.getRoutingMode);
  const [error, setError] = useState<string | null>(null);
  const current: RoutingMode | undefined = mode.data === undefined ? undefined : mode.data === "manual" ? "manual" : "auto";
  const choose = async (m: RoutingMode) => {
    try {
      await settingsApi.setRoutingMode(m);
      mode.setData(m);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  if (mode.error) return <Notice notice={errorNotice(mode.error)} />;
  if (!current) return <div className="muted">正在加载…</div>;
  return (
    <div>
      <div className="segmented" role="radiogroup" aria-label="路由模式">
        <button type="button" role="radio" aria-checked={current === "auto"} className={current === "auto" ? "active" : ""}
          onClick={() => choose("auto")}>自动分配</button>
        <button type="button" role="radio" aria-checked={current === "manual"} className={current === "manual" ? "active" : ""}
          onClick={() => choose("manual")}>手动指定</button>
      </div>
      <Notice notice={errorNotice(error)} />
      {current === "auto" ? <AutoRouting /> : <ManualRouting />}
    </div>
  );
}
