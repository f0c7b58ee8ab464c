// The page's entry. Until the main panel is built, the page shows the channels' status
// as plain text, kept current by the same store and events the panel will use.
import "./style.css";
import { invoke, listen } from "./backend";
import { onRender, store } from "./state";
import { loadAll, registerEventHandlers } from "./wiring";
import * as widgets from "./widgets";

const app = document.getElementById("app")!;

function statusView(): void {
  app.replaceChildren();
  const title = document.createElement("h1");
  title.textContent = "Kelmar";
  app.append(title);
  const list = document.createElement("ol");
  list.className = "channels";
  store.states.forEach((state, i) => {
    const item = document.createElement("li");
    item.dataset.index = String(i);
    const name = String(store.desk.channels[i]?.name ?? `CAM ${i + 1}`);
    // Names and details come from outside: text, never markup.
    item.textContent = `${name}: ${state.status}${state.statusDetail ? ` (${String(state.statusDetail)})` : ""}`;
    list.append(item);
  });
  app.append(list);
}

// Automated tests drive the page through the same client and kit the page uses.
if (navigator.webdriver) {
  (window as unknown as Record<string, unknown>).__kelmar = { invoke, listen, store, widgets };
}

async function start(): Promise<void> {
  try {
    await loadAll();
  } catch (e) {
    console.warn("no backend:", e);
  }
  onRender(() => statusView());
  statusView();
  await registerEventHandlers({
    menu: (id) => console.info("menu", id),
    cameraStateLoaded: () => {},
    showError: (text) => console.error("show", text),
    recordingStopped: (index) => console.warn("recording stopped unexpectedly", index),
  });
}

void start();
