// The shell's own page services: the application's version and the native open and save
// dialogs. The page reaches them through the same client as the back end's commands.
import type { SaveDialogOptions, OpenDialogOptions } from "../backend/types";
export type { FileFilter, SaveDialogOptions, OpenDialogOptions } from "../backend/types";
import { invoke } from "../backend/backend";

export async function appVersion(): Promise<string> {
  return await invoke("plugin:app|version");
}

// The chosen path, or null when the dialog was cancelled.
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const answer = await invoke("plugin:dialog|save", { ...options });
  return typeof answer === "string" ? answer : null;
}

// One path (or a list with `multiple`), or null when the dialog was cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const answer = await invoke("plugin:dialog|open", { ...options });
  return answer ?? null;
}

// Opens an address in the system browser through the shell's link opener; where the
// opener refuses or fails, in a new browser window.
export async function openLink(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch {
    window.open(url, "_blank", "noopener");
  }
}
