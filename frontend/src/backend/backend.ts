// The page's own client of the back end: invoke a named command with one JSON object of
// camelCase arguments, and listen to named events. The names and their types are the
// contract in types.ts (`BackendCommands`, `BackendEvents`). The shell answers every call with an
// envelope {ok, value} or {ok: false, error}; a rejection carries the back end's error
// text itself, so callers can show it as it is.

import type { BackendEvents, CommandArguments, CommandName, CommandResult, EventName } from "./types";

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kelmar?: ReplyHandler } };
    __kelmar_dispatch?: (event: string, payload: unknown) => void;
  }
}

function handler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.kelmar;
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

// Calls a command. Resolves with its JSON answer; rejects with the back end's error text.
export async function invoke<C extends CommandName>(cmd: C, ...rest: CommandArguments<C>): Promise<CommandResult<C>> {
  const args: unknown = rest[0];
  const h = handler();
  if (!h) throw "The Kelmar back end is not available.";
  // "{command}\nj{arguments}" or "{command}\nb{base64 bytes}".
  let message: string;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
    message = `${cmd}\nb${toBase64(bytes)}`;
  } else {
    message = `${cmd}\nj${JSON.stringify(args ?? {})}`;
  }
  const raw = await h.postMessage(message);
  const envelope = JSON.parse(String(raw)) as Envelope;
  if (envelope.ok) return envelope.value as CommandResult<C>;
  throw envelope.error;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

// The shell calls this for every event it sends to the windows.
window.__kelmar_dispatch = (event: string, payload: unknown) => {
  const set = listeners.get(event);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      console.error("event handler", event, e);
    }
  }
};

// Registers a handler for a named event; the answer removes it again.
export async function listen<E extends EventName>(event: E, fn: (payload: BackendEvents[E]) => void): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const wrapped = fn as Listener;
  set.add(wrapped);
  return () => {
    listeners.get(event)?.delete(wrapped);
  };
}

// A binary channel from the back end: the page opens a streaming request on its own
// scheme under a fresh id and hands the id to a command ({onFrame: channel.id}); the
// back end then writes length-prefixed messages (4 bytes little endian, then the bytes)
// and every whole message reaches `onMessage` as a byte array.
export interface PageChannel {
  readonly id: string;
  close(): void;
}

// Splits a byte stream into length-prefixed messages; the rest waits for the next chunk.
export class MessageFramer {
  private buffer = new Uint8Array(0);

  push(chunk: Uint8Array, onMessage: (message: Uint8Array) => void): void {
    let data = chunk;
    if (this.buffer.length > 0) {
      data = new Uint8Array(this.buffer.length + chunk.length);
      data.set(this.buffer);
      data.set(chunk, this.buffer.length);
    }
    let at = 0;
    while (data.length - at >= 4) {
      const length = (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) + data[at + 3] * 0x1000000;
      if (data.length - at - 4 < length) break;
      onMessage(data.subarray(at + 4, at + 4 + length));
      at += 4 + length;
    }
    this.buffer = data.slice(at);
  }
}

let channelCount = 0;

export function openPageChannel(onMessage: (message: Uint8Array) => void): PageChannel {
  const id = `c${Date.now().toString(36)}${(++channelCount).toString(36)}${Math.random().toString(36).slice(2, 10)}`;
  const abort = new AbortController();
  const framer = new MessageFramer();
  void (async () => {
    try {
      const response = await fetch(`/channel/${id}`, { signal: abort.signal, cache: "no-store" });
      const reader = response.body?.getReader();
      if (!reader) return;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        if (value) framer.push(value, onMessage);
      }
    } catch {
      // closed by the page or by the back end: the channel is over
    }
  })();
  return { id, close: () => abort.abort() };
}
