// A stand-in panel on a desktop's session bus: it owns
// org.kde.StatusNotifierWatcher, takes the items that register, and talks to
// an item and its menu the way a tray host does.
//
//   const host = await startTrayHost(desktop);
//   const item = await host.waitForItem();       // the first item that registers
//   await item.property("ToolTip");
//   await item.menuLayout();                      // [{id, props, children}]
//   await item.clickMenuItem("退出");             // Event(id, "clicked", ...)
//   await item.activate();                        // a left click
import dbus from "dbus-next";
import { waitFor } from "./harness.mjs";

const { Interface } = dbus.interface;
const { Variant } = dbus;

class Watcher extends Interface {
  constructor() {
    super("org.kde.StatusNotifierWatcher");
    this.items = [];
  }
  RegisterStatusNotifierItem(service) {
    if (!this.items.includes(service)) this.items.push(service);
    this.StatusNotifierItemRegistered(service);
  }
  RegisterStatusNotifierHost() {}
  get RegisteredStatusNotifierItems() {
    return this.items;
  }
  get IsStatusNotifierHostRegistered() {
    return true;
  }
  get ProtocolVersion() {
    return 0;
  }
  StatusNotifierItemRegistered(service) {
    return service;
  }
}
Watcher.configureMembers({
  methods: {
    RegisterStatusNotifierItem: { inSignature: "s", outSignature: "" },
    RegisterStatusNotifierHost: { inSignature: "s", outSignature: "" },
  },
  properties: {
    RegisteredStatusNotifierItems: { signature: "as", access: "read" },
    IsStatusNotifierHostRegistered: { signature: "b", access: "read" },
    ProtocolVersion: { signature: "i", access: "read" },
  },
  signals: {
    StatusNotifierItemRegistered: { signature: "s" },
  },
});

function unwrap(value) {
  if (value instanceof Variant) return unwrap(value.value);
  if (Array.isArray(value)) return value.map(unwrap);
  if (Buffer.isBuffer(value)) return value;
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, unwrap(v)]));
  }
  return value;
}

// dbusmenu layouts are (id, props, [variant of layout]).
function layoutNode([id, props, children]) {
  return { id, props: unwrap(props), children: children.map((c) => layoutNode(c.value)) };
}

class TrayItem {
  constructor(bus, service) {
    this.bus = bus;
    this.service = service;
  }

  async #object(path) {
    return this.bus.getProxyObject(this.service, path);
  }

  async property(name, iface = "org.kde.StatusNotifierItem", path = "/StatusNotifierItem") {
    const obj = await this.#object(path);
    const props = obj.getInterface("org.freedesktop.DBus.Properties");
    return unwrap(await props.Get(iface, name));
  }

  async #item() {
    return (await this.#object("/StatusNotifierItem")).getInterface("org.kde.StatusNotifierItem");
  }

  async #menu() {
    const path = await this.property("Menu");
    return (await this.#object(path)).getInterface("com.canonical.dbusmenu");
  }

  async activate(x = 10, y = 10) {
    await (await this.#item()).Activate(x, y);
  }

  async secondaryActivate(x = 10, y = 10) {
    await (await this.#item()).SecondaryActivate(x, y);
  }

  async contextMenu(x = 10, y = 10) {
    await (await this.#item()).ContextMenu(x, y);
  }

  async menuLayout() {
    const [, layout] = await (await this.#menu()).GetLayout(0, -1, []);
    return layoutNode(layout);
  }

  // Sends the "clicked" event for the item with this label (or numeric id).
  async clickMenuItem(labelOrId) {
    let id = labelOrId;
    if (typeof labelOrId === "string") {
      const found = (await this.menuLayout()).children.find((c) => c.props.label === labelOrId);
      if (!found) throw new Error(`no menu item labelled ${labelOrId}`);
      id = found.id;
    }
    await (await this.#menu()).Event(id, "clicked", new Variant("s", ""), 0);
  }
}

export async function startTrayHost(desktop) {
  const bus = dbus.sessionBus({ busAddress: desktop.busAddress });
  const watcher = new Watcher();
  bus.export("/StatusNotifierWatcher", watcher);
  const reply = await bus.requestName("org.kde.StatusNotifierWatcher", 0);
  if (reply !== dbus.RequestNameReply.PRIMARY_OWNER) throw new Error("another watcher owns the name");
  // Like a real watcher, forget an item whose owner left the bus.
  const daemon = (await bus.getProxyObject("org.freedesktop.DBus", "/org/freedesktop/DBus")).getInterface(
    "org.freedesktop.DBus",
  );
  daemon.on("NameOwnerChanged", (name, _old, owner) => {
    if (owner === "") watcher.items = watcher.items.filter((s) => s !== name);
  });
  return {
    bus,
    items: () => [...watcher.items],
    async waitForItem(predicate = () => true, { timeout = 15000 } = {}) {
      const service = await waitFor(() => watcher.items.find(predicate), { timeout, what: "a tray item to register" });
      return new TrayItem(bus, service);
    },
    // An item by its bus name, registered or not.
    item(service) {
      return new TrayItem(bus, service);
    },
    async stop() {
      bus.disconnect();
    },
  };
}
