// Typed access to the desktop shell's bridge. The shell injects
// window.sorvane before any page script runs.

export interface SorvaneEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface SorvaneBridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: SorvaneEvent<T>) => void): () => void;
}

declare global {
  interface Window {
    sorvane?: SorvaneBridge;
  }
}

export function bridge(): SorvaneBridge {
  if (!window.sorvane) throw new Error("SorvaneBot bridge is not available");
  return window.sorvane;
}

export function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return bridge().invoke<T>(name, args);
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function listen<T>(event: string, handler: (e: SorvaneEvent<T>) => void): () => void {
  return bridge().listen<T>(event, handler);
}

// Commands reject with a plain string; anything else is turned into one so
// that pages can always show it as text.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// The router's answer for a name it does not know.
export function isMissingCommand(e: unknown, name: string): boolean {
  return e === `Command ${name} not found`;
}
