// A stand-in for the desktop shell's bridge: commands answer from handlers
// the test sets, unknown names reject as the router does, and events are
// delivered to listeners on demand.
import { act } from "@testing-library/react";
import { SorvaneBridge, SorvaneEvent } from "../bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements SorvaneBridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(e: SorvaneEvent<unknown>) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    const a = args ?? {};
    this.calls.push({ name, args: a });
    const h = this.handlers[name];
    if (!h) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(h(a) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen<T>(event: string, handler: (e: SorvaneEvent<T>) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (e: SorvaneEvent<unknown>) => void);
    this.listeners.set(event, set);
    return () => set.delete(handler as (e: SorvaneEvent<unknown>) => void);
  }

  emit(event: string, payload: unknown) {
    act(() => {
      for (const h of this.listeners.get(event) ?? []) h({ event, payload });
    });
  }

  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  // Calls of one command, probes (calls without their required arguments) left out.
  argsOf(name: string) {
    return this.calls.filter((c) => c.name === name && Object.keys(c.args).length > 0).map((c) => c.args);
  }
}

export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const b = new FakeBridge(handlers);
  window.sorvane = b;
  return b;
}

// Handlers for a configured back end with every page's commands present.
export function fullBackend(overrides: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    check_config: () => true,
    get_chat_messages: () => [],
    send_chat_message: (a) => ({ id: 1, session_id: "default", role: a.role, content: a.content, created_at: "" }),
    clear_chat_messages: () => null,
    start_chat_task_streaming: (a) => { if (!a.taskId) throw "invalid args"; return null; },
    cancel_chat_task: (a) => { if (!a.taskId) throw "invalid args"; return true; },
    get_ai_config: () => ({
      enabled: true, api_format: "openai", api_base_url: "https://example.test/v1", api_key: "sk-abcd...wxyz",
      model: "m1", temperature: 0.7, max_tokens: 2000, system_prompt: "你是一个友好的AI助手。", memory_mode: "temporary",
    }),
    save_ai_config: (a) => { if (!a.config) throw "invalid args"; return null; },
    get_ai_models: () => [],
    add_ai_model: (a) => { if (!a.input) throw "invalid args"; return 1; },
    update_ai_model: (a) => { if (!a.id) throw "invalid args"; return null; },
    delete_ai_model: (a) => { if (!a.id) throw "invalid args"; return null; },
    set_default_ai_model: (a) => { if (!a.id) throw "invalid args"; return null; },
    test_ai_model_connection: (a) => { if (!a.modelId) throw "invalid args"; return "连接成功"; },
    get_routing_mode: () => "auto",
    set_routing_mode: (a) => { if (!a.mode) throw "invalid args"; return null; },
    get_model_routing: () => [],
    set_model_routing: (a) => { if (!a.scenario) throw "invalid args"; return null; },
    get_auto_route_result: () => null,
    get_embedding_config: () => ({ use_main_config: true, api_base_url: null, api_key: null, model: null }),
    save_embedding_config: (a) => { if (!a.config) throw "invalid args"; return null; },
    get_logs: () => [],
    get_app_data_stats: () => ({ brain_memories: 0, chat_messages: 0, logs: 0, mcp_servers: 2, scheduled_tasks: 0, skills: 1 }),
    reset_app: (a) => { if (a.clearDatabase === undefined) throw "invalid args"; return { success: true, message: "应用重置完成", details: [] }; },
    ...overrides,
  };
}
