// The page tests' back end, in place of src/backend/backend.ts:
//
//   vi.mock("../src/backend/backend", () => import("./fake-backend"));
//   import { backend } from "./fake-backend";
//
// A command answers from `backend.answers` (a value, or a function of the arguments that
// may throw or wait); a command without an answer is refused with the shell's own text,
// or answered with null after `backend.answerRest(null)`. Every call is recorded. The
// page's event handlers are kept by name and reached through `backend.emit`; the page
// channel hands its message handler to `backend.deliver`.
import { vi } from "vitest";
import type { CommandArguments, CommandName, EventName } from "../src/backend/types";

const actual = await vi.importActual<typeof import("../src/backend/backend")>("../src/backend/backend");
export const MessageFramer = actual.MessageFramer;

type Answer = unknown;
type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let rest: { value: unknown } | null = null;
const refusals = new Map<string, unknown>();
let onMessage: ((message: unknown) => void) | null = null;

export const backend = {
  // Loosely typed: each test reads the arguments it knows it sent.
  calls: [] as [string, any][],
  answers: {} as Partial<Record<CommandName, Answer>>,

  // Commands without an answer get `value` instead of a refusal.
  answerRest(value: unknown): void {
    rest = { value };
  },

  // The command rejects with `error`, whatever its answer.
  refuse(cmd: CommandName, error: unknown): void {
    refusals.set(cmd, error);
  },

  // The command names in the order they were sent.
  names(): string[] {
    return this.calls.map(([c]) => c);
  },

  // The arguments of every call of one command.
  sent<C extends CommandName>(cmd: C): CommandArguments<C>[0][] {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  },

  // The events the page listens to, in the order it first asked for them.
  events(): string[] {
    return [...handlers].filter(([, set]) => set.size > 0).map(([event]) => event);
  },

  emit(event: EventName, payload: unknown): void {
    for (const fn of [...(handlers.get(event) ?? [])]) fn(payload);
  },

  // A message on the page channel the page opened last.
  deliver(message: unknown): void {
    if (!onMessage) throw new Error("no page channel is open");
    onMessage(message);
  },

  reset(): void {
    this.calls.length = 0;
    this.answers = {};
    rest = null;
    refusals.clear();
    handlers.clear();
    onMessage = null;
  },
};

export const invoke = vi.fn(async (cmd: string, args?: unknown): Promise<unknown> => {
  backend.calls.push([cmd, args]);
  if (refusals.has(cmd)) throw refusals.get(cmd);
  if (cmd in backend.answers) {
    const a = backend.answers[cmd as CommandName];
    return typeof a === "function" ? await (a as (x: unknown) => unknown)(args) : a;
  }
  if (rest) return rest.value;
  throw `Command ${cmd} not found`;
});

// What `listen` does, for a test that puts its own `listen` in front.
export async function register(event: string, fn: Handler): Promise<() => void> {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(fn);
  return () => {
    handlers.get(event)?.delete(fn);
  };
}

export const listen = vi.fn(register);

export const openPageChannel = vi.fn((fn: (message: unknown) => void) => {
  onMessage = fn;
  return { id: "chan1", close() {} };
});
