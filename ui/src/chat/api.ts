// Typed wrappers over the chat commands and the records of the task events
// a streaming turn reports through.
import { invoke } from "../bridge";

export interface StoredChatMessage {
  id: number;
  session_id: string;
  role: string;
  content: string;
  created_at: string;
}

// A message as the model calls take it.
export interface ChatMessage {
  role: string;
  content: string;
  images?: string[];
}

export interface TaskStepEvent {
  task_id: string;
  step_type: string;
  name: string;
  status: string;
  input: string | null;
  output: string | null;
  duration_ms: number | null;
}

export interface TaskCompleteEvent {
  task_id: string;
  result: string;
  model: string | null;
  total_tokens: number | null;
  iterations: number;
  tool_calls: string[];
  skills_used: string[];
  duration_ms: number;
}

export interface TaskErrorEvent {
  task_id: string;
  error: string;
}

export const chatApi = {
  getChatMessages: () => invoke<StoredChatMessage[]>("get_chat_messages"),
  sendChatMessage: (role: string, content: string) =>
    invoke<StoredChatMessage>("send_chat_message", { role, content }),
  clearChatMessages: () => invoke<null>("clear_chat_messages"),
  startChatTaskStreaming: (taskId: string, messages: ChatMessage[]) =>
    invoke<null>("start_chat_task_streaming", { taskId, messages }),
  cancelChatTask: (taskId: string) => invoke<boolean>("cancel_chat_task", { taskId }),
};
