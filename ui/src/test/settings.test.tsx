import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LogsPage } from "../logs/LogsPage";
import { AiSettings } from "../settings/AiSettings";
import { DataReset } from "../settings/DataReset";
import { EmbeddingSettings } from "../settings/EmbeddingSettings";
import { ModelRegistry } from "../settings/ModelRegistry";
import { RoutingSettings } from "../settings/RoutingSettings";
import { fullBackend, installBridge } from "./fakeBridge";

const MASKED = "sk-abcd...wxyz";

const model = {
  id: 3, name: "主力", api_format: "openai", api_base_url: "https://a.test/v1", api_key: MASKED, model: "gpt-4o",
  temperature: 0.5, max_tokens: 4096, is_default: true, created_at: "", updated_at: "",
};

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

describe("masked keys", () => {
  it("AI settings send the masked key back unchanged, and a typed key as typed", async () => {
    const bridge = installBridge(fullBackend());
    render(<AiSettings />);
    await screen.findByDisplayValue(MASKED);
    type("温度", "1");
    fireEvent.click(screen.getByText("保存"));
    await screen.findByText("已保存");
    expect(bridge.argsOf("save_ai_config")[0]).toEqual({
      config: {
        enabled: true, api_format: "openai", api_base_url: "https://example.test/v1", api_key: MASKED,
        model: "m1", temperature: 1, max_tokens: 2000, system_prompt: "你是一个友好的AI助手。", memory_mode: "temporary",
      },
    });

    type("API Key", "sk-new-key");
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(bridge.argsOf("save_ai_config")).toHaveLength(2));
    expect((bridge.argsOf("save_ai_config")[1].config as { api_key: string }).api_key).toBe("sk-new-key");
  });

  it("AI settings refuse a temperature or token limit that is not a number", async () => {
    const bridge = installBridge(fullBackend());
    render(<AiSettings />);
    await screen.findByDisplayValue(MASKED);
    type("最大 Token", "-1");
    fireEvent.click(screen.getByText("保存"));
    expect(await screen.findByText("最大 Token 必须是非负整数")).toBeTruthy();
    expect(bridge.argsOf("save_ai_config")).toEqual([]);
  });

  it("an edited model keeps its masked key", async () => {
    const bridge = installBridge(fullBackend({ get_ai_models: () => [model] }));
    render(<ModelRegistry />);
    fireEvent.click(await screen.findByText("编辑"));
    type("模型", "gpt-4.1");
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(bridge.argsOf("update_ai_model")).toHaveLength(1));
    expect(bridge.argsOf("update_ai_model")[0]).toEqual({
      id: 3,
      input: {
        name: "主力", api_format: "openai", api_base_url: "https://a.test/v1", api_key: MASKED, model: "gpt-4.1",
        temperature: 0.5, max_tokens: 4096,
      },
    });
  });

  it("embedding settings keep the masked key and leave never-set fields unset", async () => {
    const bridge = installBridge(fullBackend({
      get_embedding_config: () => ({ use_main_config: false, api_base_url: "https://e.test/v1", api_key: MASKED, model: null }),
    }));
    render(<EmbeddingSettings />);
    await screen.findByDisplayValue(MASKED);
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(bridge.argsOf("save_embedding_config")).toHaveLength(1));
    expect(bridge.argsOf("save_embedding_config")[0]).toEqual({
      config: { use_main_config: false, api_base_url: "https://e.test/v1", api_key: MASKED, model: null },
    });
    // Clearing a stored field is sent as an empty text, which the back end stores.
    type("Base URL", "");
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(bridge.argsOf("save_embedding_config")).toHaveLength(2));
    expect((bridge.argsOf("save_embedding_config")[1].config as { api_base_url: unknown }).api_base_url).toBe("");
  });
});

describe("model registry", () => {
  it("adds, sets default, tests and deletes through their commands", async () => {
    const second = { ...model, id: 4, name: "备用", is_default: false };
    const bridge = installBridge(fullBackend({
      get_ai_models: () => [model, second],
      test_ai_model_connection: (a) => { if (a.modelId === 4) throw "认证失败: bad key"; return "连接成功"; },
    }));
    render(<ModelRegistry />);
    fireEvent.click(await screen.findByText("设为默认"));
    await waitFor(() => expect(bridge.argsOf("set_default_ai_model")).toEqual([{ id: 4 }]));

    fireEvent.click(screen.getAllByText("测试")[1]);
    expect(await screen.findByText("认证失败: bad key")).toBeTruthy();

    fireEvent.click(screen.getAllByText("删除")[1]);
    fireEvent.click(screen.getByText("确认删除"));
    await waitFor(() => expect(bridge.argsOf("delete_ai_model")).toEqual([{ id: 4 }]));

    fireEvent.click(screen.getByText("添加模型"));
    type("名称", "新模型");
    type("API Key", "sk-typed");
    type("模型", "deepseek-chat");
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(bridge.argsOf("add_ai_model")).toHaveLength(1));
    expect(bridge.argsOf("add_ai_model")[0]).toEqual({
      input: {
        name: "新模型", api_format: "openai", api_base_url: "https://api.openai.com/v1", api_key: "sk-typed",
        model: "deepseek-chat", temperature: 0.7, max_tokens: 2000,
      },
    });
  });
});

describe("routing", () => {
  it("the mode chooses the view; the manual table routes a scenario or sends it back to the default", async () => {
    let mode = "auto";
    const bridge = installBridge(fullBackend({
      get_routing_mode: () => mode,
      set_routing_mode: (a) => { if (!a.mode) throw "invalid"; mode = a.mode as string; return null; },
      get_ai_models: () => [model],
      get_model_routing: () => [
        { scenario: "chat", model_id: 3, model_name: "主力" },
        { scenario: "scheduled", model_id: null, model_name: null },
      ],
      get_auto_route_result: () => ({
        task_types: [{ key: "code_writing", label: "代码编写", description: "写代码" }],
        assignments: [{ scenario: "code_writing", model_id: 3, model_name: "主力", reason: "<b>擅长代码</b>" }],
      }),
    }));
    render(<RoutingSettings />);
    expect(await screen.findByText("<b>擅长代码</b>")).toBeTruthy();
    expect(screen.queryByLabelText("场景 chat")).toBeNull();

    fireEvent.click(screen.getByText("手动指定"));
    await waitFor(() => expect(bridge.argsOf("set_routing_mode")).toEqual([{ mode: "manual" }]));
    const chat = await screen.findByLabelText("场景 chat");
    expect(screen.queryByText("<b>擅长代码</b>")).toBeNull();
    fireEvent.change(chat, { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("场景 scheduled"), { target: { value: "3" } });
    await waitFor(() => expect(bridge.argsOf("set_model_routing")).toEqual([
      { scenario: "chat", modelId: null }, { scenario: "scheduled", modelId: 3 },
    ]));
  });

  it("shows the automatic routing's refusal", async () => {
    installBridge(fullBackend({ trigger_auto_routing: () => { throw "至少需要 2 个模型才能进行自动路由"; } }));
    render(<RoutingSettings />);
    fireEvent.click(await screen.findByText("开始自动分配"));
    expect(await screen.findByText("至少需要 2 个模型才能进行自动路由")).toBeTruthy();
  });
});

describe("logs", () => {
  const rows = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({
    id: 1000 - from - i, level: "info", source: "chat", message: `消息 ${from + i}`, created_at: "2024-05-01T08:00:00+00:00",
  }));

  it("pages by 50 with one row of look-ahead and filters by level from the first page", async () => {
    const bridge = installBridge(fullBackend({
      get_logs: (a) => (a.level === "warn" ? [] : rows(a.offset === 0 ? 51 : 3, a.offset as number)),
    }));
    render(<LogsPage />);
    expect(await screen.findByText("消息 0")).toBeTruthy();
    expect(screen.queryByText("消息 50")).toBeNull();
    fireEvent.click(screen.getByText("下一页"));
    expect(await screen.findByText("消息 52")).toBeTruthy();
    expect((screen.getByText("下一页") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("级别"), { target: { value: "warn" } });
    expect(await screen.findByText("没有日志。")).toBeTruthy();
    expect(bridge.argsOf("get_logs")).toEqual([
      { limit: 51, offset: 0, level: null },
      { limit: 51, offset: 50, level: null },
      { limit: 51, offset: 0, level: "warn" },
    ]);
  });

  it("shows a log message as text", async () => {
    installBridge(fullBackend({
      get_logs: () => [{ id: 1, level: "error", source: "mcp", message: "<script>alert(1)</script>", created_at: "x" }],
    }));
    render(<LogsPage />);
    expect(await screen.findByText("<script>alert(1)</script>")).toBeTruthy();
    expect(document.querySelector("td script")).toBeNull();
  });
});

describe("reset", () => {
  it("sends the three choices and lists the detail lines", async () => {
    const bridge = installBridge(fullBackend({
      reset_app: (a) => {
        if (a.clearDatabase === undefined) throw "invalid";
        return { success: true, message: "应用重置完成", details: ["运行时目录不存在，跳过", "✓ 已重置非关键配置"] };
      },
    }));
    render(<DataReset />);
    expect(await screen.findByText("MCP 服务器")).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/删除本地运行时/));
    fireEvent.click(screen.getByLabelText(/重置非关键配置/));
    fireEvent.click(screen.getByText("重置"));
    fireEvent.click(screen.getByText("确认重置"));
    expect(await screen.findByText("运行时目录不存在，跳过")).toBeTruthy();
    expect(screen.getByText("✓ 已重置非关键配置")).toBeTruthy();
    expect(bridge.argsOf("reset_app")).toEqual([{ clearDatabase: false, clearRuntimes: true, clearConfig: true }]);
    // The figures are read again after the reset.
    expect(bridge.calls.filter((c) => c.name === "get_app_data_stats")).toHaveLength(2);
  });
});
