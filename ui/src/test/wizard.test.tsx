import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "../App";
import { fullBackend, installBridge } from "./fakeBridge";

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

describe("first run", () => {
  it("tests the typed endpoint, saves a whole enabled config and opens the chat page", async () => {
    let configured = false;
    const bridge = installBridge(fullBackend({
      check_config: () => configured,
      test_api_connection: (a) => {
        if (a.apiKey === "bad") throw "认证失败: invalid key";
        return true;
      },
      save_ai_config: (a) => {
        if (!a.config) throw "invalid args";
        configured = true;
        return null;
      },
    }));
    render(<App />);
    expect(await screen.findByText(/欢迎使用/)).toBeTruthy();
    expect(screen.queryByText("聊天")).toBeNull();

    type("API Key", "bad");
    type("Base URL", "https://llm.example.test/v1/");
    type("模型", "");
    fireEvent.click(screen.getByText("测试连接"));
    expect(await screen.findByText("认证失败: invalid key")).toBeTruthy();
    // An empty model is sent as none, so the endpoint's model list is probed.
    expect(bridge.argsOf("test_api_connection")).toEqual([
      { apiKey: "bad", baseUrl: "https://llm.example.test/v1/", model: null },
    ]);

    type("API Key", "  sk-0123456789abcdef  ");
    type("模型", "gpt-4o-mini");
    fireEvent.click(screen.getByText("测试连接"));
    expect(await screen.findByText("连接成功")).toBeTruthy();
    expect(bridge.argsOf("test_api_connection")[1]).toEqual({
      apiKey: "sk-0123456789abcdef", baseUrl: "https://llm.example.test/v1/", model: "gpt-4o-mini",
    });

    fireEvent.click(screen.getByText("保存并开始"));
    expect(await screen.findByLabelText("消息")).toBeTruthy();
    expect(bridge.argsOf("save_ai_config")).toEqual([{
      config: {
        enabled: true,
        api_format: "openai",
        api_base_url: "https://llm.example.test/v1/",
        api_key: "sk-0123456789abcdef",
        model: "gpt-4o-mini",
        temperature: 0.7,
        max_tokens: 2000,
        system_prompt: "你是一个友好的AI助手。",
        memory_mode: "temporary",
      },
    }]);
    expect(screen.queryByText(/欢迎使用/)).toBeNull();
  });

  it("stays on the wizard and shows the error when saving fails", async () => {
    installBridge(fullBackend({
      check_config: () => false,
      save_ai_config: (a) => { if (a.config) throw "database is locked"; throw "invalid args"; },
    }));
    render(<App />);
    await screen.findByText(/欢迎使用/);
    type("API Key", "sk-x");
    fireEvent.click(screen.getByText("保存并开始"));
    expect(await screen.findByText("database is locked")).toBeTruthy();
    expect(screen.getByText(/欢迎使用/)).toBeTruthy();
  });

  it("shows one answer at a time, and none for fields edited since the test", async () => {
    const refusal = "Base URL 必须以 http:// 或 https:// 开头";
    const judged = (a: Record<string, unknown>) => {
      if (!/^https?:\/\//.test(a.baseUrl as string ?? (a.config as { api_base_url: string }).api_base_url)) throw refusal;
    };
    installBridge(fullBackend({
      check_config: () => false,
      test_api_connection: (a) => { judged(a); return true; },
      save_ai_config: (a) => { judged(a); return null; },
    }));
    render(<App />);
    await screen.findByText(/欢迎使用/);
    const shown = () => Array.from(document.querySelectorAll(".wizard .outcome"), (e) => e.textContent);
    type("API Key", "sk-x");
    type("Base URL", "http://127.0.0.1:8080/v1");
    fireEvent.click(screen.getByText("测试连接"));
    await screen.findByText("连接成功");
    type("Base URL", "127.0.0.1:8080/v1");
    expect(shown()).toEqual([]);
    fireEvent.click(screen.getByText("测试连接"));
    await waitFor(() => expect(shown()).toEqual([refusal]));
    fireEvent.click(screen.getByText("保存并开始"));
    await waitFor(() => expect(screen.getByText("保存并开始")).toBeTruthy());
    await waitFor(() => expect(shown()).toEqual([refusal]));
  });

  it("skips the wizard when the back end is configured", async () => {
    installBridge(fullBackend());
    render(<App />);
    expect(await screen.findByLabelText("消息")).toBeTruthy();
    expect(screen.queryByText(/欢迎使用/)).toBeNull();
  });
});

describe("page availability", () => {
  it("hides a page or a settings section whose commands the back end does not have yet", async () => {
    const handlers = fullBackend();
    delete handlers.get_logs;
    delete handlers.get_embedding_config;
    const bridge = installBridge(handlers);
    render(<App />);
    await screen.findByLabelText("消息");
    const nav = screen.getAllByRole("button").filter((b) => b.className.startsWith("nav")).map((b) => b.textContent);
    expect(nav).toEqual(["聊天", "设置"]);
    fireEvent.click(screen.getByText("设置"));
    await waitFor(() => expect(screen.getAllByRole("tab").length).toBeGreaterThan(0));
    const tabs = screen.getAllByRole("tab").map((t) => t.textContent);
    expect(tabs).toEqual(["AI 设置", "模型管理", "场景路由", "数据与重置"]);
    // Probes never run an effect: no probe carried the arguments of a real call.
    expect(bridge.argsOf("save_ai_config")).toEqual([]);
    expect(bridge.argsOf("reset_app")).toEqual([]);
    expect(bridge.argsOf("start_chat_task_streaming")).toEqual([]);
  });
});
