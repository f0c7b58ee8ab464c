// The page's one modal dialog, queued so that dialogs never stack. The webview's own alert
// and confirm boxes are never used.
import { button, makeElement, type Updaters } from "../kit/widgets";

export type DialogKind = "info" | "warning" | "error";

export interface DialogOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  requireText?: string;
}

// Settles when the last queued dialog has closed; never fails.
let chain: Promise<unknown> = Promise.resolve();

export function showDialog(text: string, options: DialogOptions = {}, withCancel = false): Promise<boolean> {
  const shown = chain.then(() => openDialogBox(text, options, withCancel));
  chain = shown.catch(() => false);
  return shown;
}

export async function alertDialog(text: string, options: DialogOptions = {}): Promise<void> {
  await showDialog(text, options, false);
}

export function confirmDialog(text: string, options: DialogOptions = {}): Promise<boolean> {
  return showDialog(text, options, true);
}

export function showErrorDialog(text: string): Promise<void> {
  return alertDialog(text, { title: "Kelmar", kind: "error" });
}

let dialogOpened: (() => void) | null = null;

// Called each time a dialog appears (one hook; null removes it).
export function onDialogOpen(hook: (() => void) | null): void {
  dialogOpened = hook;
}

function openDialogBox(text: string, o: DialogOptions, withCancel: boolean): Promise<boolean> {
  return new Promise<boolean>((settle) => {
    const kind = o.kind ?? "info";
    const overlay = makeElement("div", "modal-overlay dialog-overlay");
    const box = makeElement("div", `modal dialog ${kind}`);
    box.setAttribute("role", withCancel ? "alertdialog" : "dialog");
    box.setAttribute("aria-modal", "true");
    // Texts come from the back end and from files: text, never markup.
    box.append(makeElement("div", "dialog-title", o.title ?? "Kelmar"), makeElement("div", "dialog-text", text));

    let input: HTMLInputElement | null = null;
    const word = o.requireText;
    const allowed = () => word === undefined || (input !== null && input.value.trim() === word);
    if (word !== undefined) {
      input = makeElement("input", "dialog-confirm-input");
      input.type = "text";
      input.autocomplete = "off";
      input.spellcheck = false;
      input.placeholder = `Type ${word} to continue`;
      box.append(input);
    }

    const buttons = makeElement("div", "dialog-buttons");
    let closed = false;
    const close = (answer: boolean) => {
      if (closed) return;
      closed = true;
      window.removeEventListener("keydown", onKey, true);
      overlay.remove();
      settle(answer);
    };
    // The OK button follows the typed word.
    const updaters: Updaters = [];
    let cancel: HTMLButtonElement | null = null;
    if (withCancel) {
      cancel = button(updaters, { className: "dialog-cancel", name: o.cancelLabel ?? "Cancel", onClick: () => close(false) });
      buttons.append(cancel);
    }
    const ok = button(updaters, {
      className: o.danger ? "dialog-ok danger" : "dialog-ok",
      name: o.okLabel ?? "OK",
      enabled: allowed,
      onClick: () => close(true),
    });
    buttons.append(ok);
    box.append(buttons);
    input?.addEventListener("input", () => {
      for (const u of updaters) u();
    });

    // Ahead of the page's elements: Escape and Enter belong to the dialog while it is open.
    // A key held down from before answers nothing: its repeats would otherwise answer the
    // next queued dialog as soon as it opens.
    function onKey(e: KeyboardEvent) {
      if (e.key !== "Escape" && e.key !== "Enter") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.repeat) return;
      // Enter on the focused Cancel button is a Cancel.
      if (e.key === "Escape" || document.activeElement === cancel) close(false);
      else if (allowed()) close(true);
    }
    window.addEventListener("keydown", onKey, true);

    overlay.addEventListener("pointerdown", (e) => {
      if (e.target === overlay && !withCancel) close(true);
    });
    overlay.append(box);
    document.body.append(overlay);
    // A destructive question starts on its safe answer, so that Enter does not destroy.
    (input ?? (o.danger && cancel ? cancel : ok)).focus();
    dialogOpened?.();
  });
}
