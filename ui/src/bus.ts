// The page's own publish/subscribe bus: pages tell each other about channel
// log-ins and ask the frame to change page. Nothing here reaches the back end.

export interface BusEvents {
  // The display name of the account that just logged in.
  "wechat:logged_in": string;
  "wechat:logged_out": undefined;
  // The id of the page to show, or "settings/" and a settings section's id.
  "navigate:to": string;
  "feishu:connected": undefined;
  "feishu:disconnected": undefined;
  "dingtalk:connected": undefined;
  "dingtalk:disconnected": undefined;
}

export type BusEvent = keyof BusEvents;
type Handler<E extends BusEvent> = (arg: BusEvents[E]) => void;

const handlers = new Map<BusEvent, Set<Handler<never>>>();

export const bus = {
  on<E extends BusEvent>(event: E, fn: Handler<E>): () => void {
    const set = handlers.get(event) ?? new Set();
    set.add(fn as Handler<never>);
    handlers.set(event, set);
    return () => set.delete(fn as Handler<never>);
  },

  // A failing handler must not keep the others from hearing the event.
  emit<E extends BusEvent>(event: E, ...arg: BusEvents[E] extends undefined ? [] : [BusEvents[E]]): void {
    for (const fn of [...(handlers.get(event) ?? [])]) {
      try {
        (fn as Handler<E>)(arg[0] as BusEvents[E]);
      } catch (e) {
        console.error("bus handler of " + event + " failed", e);
      }
    }
  },

  listenerCount(event: BusEvent): number {
    return handlers.get(event)?.size ?? 0;
  },
};
