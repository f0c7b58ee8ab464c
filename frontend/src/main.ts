// The page's entry: the shortcut and context-menu handlers of every window, then the page
// the window's address asks for.
import "./style.css";
import { invoke, listen } from "./backend";
import * as controller from "./controller";
import { startPage } from "./panel";
import { useDiscoveryStandIn } from "./settings";
import { installShortcutHandlers } from "./shortcuts";
import { store } from "./state";
import * as widgets from "./widgets";

installShortcutHandlers();

// Automated tests drive the page through the same client and kit the page uses; they
// give the camera search a stand-in result instead of scanning the machine's networks.
if (navigator.webdriver) {
  (window as unknown as Record<string, unknown>).__kelmar = { invoke, listen, store, widgets, controller, useDiscoveryStandIn };
}

void startPage();
