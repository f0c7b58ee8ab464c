// The page's entry: the shortcut and context-menu handlers of every window, then the page
// the window's address asks for.
import "./kit/style.css";
import { invoke, listen } from "./backend/backend";
import * as controller from "./ptz/controller";
import { startPage } from "./shell/panel";
import { useDiscoveryStandIn } from "./settings/settings";
import { installShortcutHandlers } from "./shell/shortcuts";
import { store } from "./desk/state";
import * as widgets from "./kit/widgets";

installShortcutHandlers();

// Automated tests drive the page through the same client and kit the page uses; they
// give the camera search a stand-in result instead of scanning the machine's networks.
if (navigator.webdriver) {
  (window as unknown as Record<string, unknown>).__kelmar = { invoke, listen, store, widgets, controller, useDiscoveryStandIn };
}

void startPage();
