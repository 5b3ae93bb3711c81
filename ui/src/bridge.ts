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
  return bridge().invoke<T>(name, args);
}
