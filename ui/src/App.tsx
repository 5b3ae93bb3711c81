import { useEffect, useState } from "react";
import { invoke } from "./bridge";

export function App() {
  const [configured, setConfigured] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<boolean>("check_config").then(setConfigured, () => setConfigured(false));
  }, []);
  return (
    <main className="app">
      <h1>SorvaneBot</h1>
      <p>{configured === null ? "正在加载…" : configured ? "已配置" : "尚未配置模型"}</p>
    </main>
  );
}
