// The page's wiring to the back end: the command wrappers that change the store and send
// the commands, the loading sequence, the per-channel audio queue, the stream busy flag,
// the speeds debounce and the back end's event handlers. Most wrappers change the store
// first and render, so the panel answers at once; some replace part of the store with the
// command's answer.
import { invoke, listen } from "../backend/backend";
import { presetTrackingDelayRange } from "./capabilities";
import {
  CHANNEL_COUNT,
  STORAGE_DETAILS_HIDDEN,
  STORAGE_FIT_SCREEN,
  STORAGE_JOYSTICK,
  channelsPerPage,
  notifyMidiLearned,
  pageCount,
  render,
  store,
  takeDesk,
  writeStored,
} from "./state";
import type {
  Action,
  ActionArguments,
  ActionType,
  AudioChange,
  CameraAudio,
  ChannelConfig,
  ControlConfig,
  Desk,
  DiscoveryReport,
  MidiControlMap,
  NdiSource,
  Speeds,
  StreamChange,
  TallyConfig,
} from "../backend/types";

// Rejections carry the back end's error text; anything else is shown as best it can be.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Where the errors of the page's own setters go: the error dialog once the main panel has
// installed it, the console before.
let errorReporter: (text: string) => void = (text) => console.error(text);
export function setErrorReporter(fn: (text: string) => void): void {
  errorReporter = fn;
}
function reportError(text: string): void {
  errorReporter(text);
}

function validIndex(index: unknown): index is number {
  return Number.isInteger(index) && (index as number) >= 0 && (index as number) < CHANNEL_COUNT;
}

// Camera actions -------------------------------------------------------------------------

export async function sendAction<K extends ActionType>(index: number, type: K, ...args: ActionArguments<K>): Promise<void> {
  const value = args[0];
  // The one place where a name and its value meet: ActionArguments has tied them together.
  const action = (value === undefined ? { type } : { type, value }) as Action;
  try {
    await invoke("act", { index, action });
  } catch (e) {
    console.error("act", type, errorText(e));
  }
}

// Audio: one queue per channel, one audio_set in flight per channel ---------------------

export function applyAudioChange(audio: CameraAudio, change: AudioChange): CameraAudio {
  const next = { ...audio };
  switch (change.type) {
    case "volume":
      next.volume = change.value;
      break;
    case "mute":
      next.mute = change.on;
      break;
    case "agc":
      next.agc = change.on;
      break;
    case "noise":
      next.noiseReduction = change.on;
      next.noiseLevel = change.level;
      break;
    case "source":
      next.source = change.source;
      break;
  }
  return next;
}

interface AudioQueue {
  pending: AudioChange[];
  inFlight: boolean;
}
const audioQueues = new Map<number, AudioQueue>();

export function queueAudioChange(index: number, change: AudioChange): void {
  const current = store.audio[index];
  if (!current || store.locked) return;
  store.audio[index] = applyAudioChange(current, change);
  render(index);

  let q = audioQueues.get(index);
  if (!q) {
    q = { pending: [], inFlight: false };
    audioQueues.set(index, q);
  }
  // Only a volume change directly behind another pending volume change replaces it; a
  // pending mute, agc, noise or source change is never merged or dropped.
  const last = q.pending[q.pending.length - 1];
  if (last && last.type === "volume" && change.type === "volume") q.pending[q.pending.length - 1] = change;
  else q.pending.push(change);
  if (!q.inFlight) void drainAudioQueue(index, q);
}

async function drainAudioQueue(index: number, q: AudioQueue): Promise<void> {
  q.inFlight = true;
  try {
    while (q.pending.length > 0) {
      const change = q.pending.shift()!;
      try {
        let audio = await invoke("audio_set", { index, change });
        // What the operator set since stays on the controls.
        for (const later of q.pending) audio = applyAudioChange(audio, later);
        store.audio[index] = audio;
      } catch (e) {
        console.error("audio", errorText(e));
        q.pending.length = 0;
        try {
          const all = await invoke("audio_all");
          store.audio = all;
        } catch {
          // the next audio-state event brings the reading back
        }
      }
      render(index);
    }
  } finally {
    q.inFlight = false;
  }
}

// Stream: no queue; a change while one runs on the same channel is refused ---------------

export async function sendStreamChange(index: number, change: StreamChange): Promise<void> {
  if (!store.stream[index] || store.locked || store.streamBusy[index]) return;
  store.streamBusy[index] = true;
  store.streamError[index] = "";
  render(index);
  try {
    store.stream[index] = await invoke("stream_set", { index, change });
  } catch (e) {
    store.streamError[index] = errorText(e);
  }
  store.streamBusy[index] = false;
  render(index);
}

// Loading ---------------------------------------------------------------------------------

// Nine commands, each awaited before the next; the first rejection ends the sequence and
// reaches the caller, and what was already replaced keeps its new value.
export async function loadAll(): Promise<void> {
  takeDesk(await invoke("get_desk"));
  const states = await invoke("snapshot_all");
  states.forEach((s, i) => {
    if (i < CHANNEL_COUNT) store.states[i] = s;
  });
  store.tally = await invoke("get_tally");
  store.midi = await invoke("get_midi");
  store.show = await invoke("show_state");
  store.control = await invoke("control_status");
  store.audio = await invoke("audio_all");
  store.stream = await invoke("stream_all");
  store.link = await invoke("link_all");
}

export async function reloadAll(): Promise<void> {
  await loadAll();
  render();
}

// Settings the back end owns: sent the moment they change, failures to the caller ---------

export async function setControl(config: ControlConfig): Promise<void> {
  store.desk.control = config;
  store.control = await invoke("set_control", { config });
  render();
}

export async function applyTally(config: TallyConfig): Promise<void> {
  store.tally.config = config;
  render();
  await invoke("apply_tally", { config });
}

export async function reconnectTally(): Promise<void> {
  await invoke("reconnect_tally");
}

export async function setMidiMap(map: MidiControlMap): Promise<void> {
  store.midi.map = map;
  render();
  await invoke("set_midi_map", { map });
}

export async function midiLearn(slot: number): Promise<void> {
  await invoke("midi_learn", { slot });
}

export async function midiCancelLearn(): Promise<void> {
  await invoke("midi_cancel_learn");
}

export async function applyConfigs(configs: ChannelConfig[]): Promise<void> {
  takeDesk(await invoke("apply_configs", { configs }));
  render();
}

export async function listNdiSources(): Promise<NdiSource[]> {
  return await invoke("ndi_sources");
}

export async function discoverCameras(skip: string[]): Promise<DiscoveryReport> {
  return await invoke("discover_cameras", { skip });
}

export async function setArmed(index: number, armed: boolean): Promise<void> {
  takeDesk(await invoke("set_armed", { index, armed }));
  render();
}

export async function setExpRecall(index: number, enabled: boolean): Promise<void> {
  takeDesk(await invoke("set_exp_recall", { index, enabled }));
  render();
}

export async function connectChannel(index: number): Promise<void> {
  await invoke("connect_channel", { index });
}

export async function disconnectChannel(index: number): Promise<void> {
  await invoke("disconnect_channel", { index });
}

export async function connectAll(): Promise<void> {
  await invoke("connect_all");
}

// Setters that change the store first. A refused command must not leave the page showing
// a value the back end does not have: the page goes back to the back end's value and the
// error is shown. Each setter counts its calls, so only the newest one's failure acts.

// The lock and the selection as the back end last reported them ("locked" and "selected"
// events, accepted commands); the page cannot ask for either.
const confirmed = { locked: false, selected: 0 };
const generation = { locked: 0, selected: 0, viewMode: 0, speeds: 0, delay: 0 };
type Setter = keyof typeof generation;

// The desk as the back end has it now, for a setter whose command was refused; null when
// it cannot be read either.
async function backendDesk(): Promise<Desk | null> {
  try {
    return await invoke("get_desk");
  } catch {
    return null;
  }
}

// Puts a setter's new value in the store and on the page; answers the call's number.
function showAtOnce(setter: Setter, change: () => void): number {
  change();
  render();
  return ++generation[setter];
}

interface Confirmation {
  send: () => Promise<unknown>;
  accepted?: () => void;
  // Reads the back end's desk after a refusal, for `revert`.
  readDesk?: boolean;
  // Puts back the back end's value; `desk` is null unless read, or when it cannot be.
  revert: (desk: Desk | null) => void;
  refused: (e: unknown) => void;
}

// Sends call `mine` of a setter whose value the page already shows. A refusal of the
// newest call puts the back end's value back on the page and then goes to `refused`; a
// newer call's refusal or answer is left to that call.
async function confirmOrRevert(setter: Setter, mine: number, o: Confirmation): Promise<void> {
  try {
    await o.send();
    o.accepted?.();
  } catch (e) {
    if (mine !== generation[setter]) return;
    let desk: Desk | null = null;
    if (o.readDesk) {
      desk = await backendDesk();
      if (mine !== generation[setter]) return;
    }
    o.revert(desk);
    render();
    o.refused(e);
  }
}

const report = (e: unknown) => reportError(errorText(e));

export async function selectChannel(index: number): Promise<void> {
  if (index === store.selected) return;
  const mine = showAtOnce("selected", () => {
    store.selected = index;
  });
  await confirmOrRevert("selected", mine, {
    send: () => invoke("set_selected", { index }),
    accepted: () => {
      confirmed.selected = index;
    },
    revert: () => {
      store.selected = confirmed.selected;
    },
    // Not reported: without a back end every press on a strip would open a dialog.
    refused: (e) => console.warn("select", errorText(e)),
  });
}

export async function setLocked(locked: boolean): Promise<void> {
  const mine = showAtOnce("locked", () => {
    store.locked = locked;
  });
  await confirmOrRevert("locked", mine, {
    send: () => invoke("set_locked", { locked }),
    accepted: () => {
      confirmed.locked = locked;
    },
    revert: () => {
      store.locked = confirmed.locked;
    },
    refused: report,
  });
}

export async function setViewMode(mode: string): Promise<void> {
  const before = store.desk.viewMode;
  const mine = showAtOnce("viewMode", () => {
    store.desk.viewMode = mode;
    store.page = Math.min(store.page, pageCount() - 1);
  });
  await confirmOrRevert("viewMode", mine, {
    send: () => invoke("set_view_mode", { mode }),
    readDesk: true,
    revert: (desk) => {
      store.desk.viewMode = desk ? desk.viewMode : before;
      store.page = Math.min(store.page, pageCount() - 1);
    },
    // To the caller, which keeps view-mode failures from the operator.
    refused: (e) => {
      throw e;
    },
  });
}

// One timer for the three axes: the whole speeds object goes out 300 ms after the last
// change.
export const SPEEDS_DEBOUNCE_MS = 300;
let speedsTimer: ReturnType<typeof setTimeout> | null = null;

export function setSpeed(axis: keyof Speeds, value: number): void {
  const mine = showAtOnce("speeds", () => {
    store.desk.speeds = { ...store.desk.speeds, [axis]: value };
  });
  if (speedsTimer !== null) clearTimeout(speedsTimer);
  speedsTimer = setTimeout(() => {
    speedsTimer = null;
    const speeds = { ...store.desk.speeds };
    void confirmOrRevert("speeds", mine, {
      send: () => invoke("set_speeds", { speeds }),
      readDesk: true,
      revert: (desk) => {
        if (desk?.speeds) store.desk.speeds = { ...desk.speeds };
      },
      refused: report,
    });
  }, SPEEDS_DEBOUNCE_MS);
}

// Rounded to hundredths (halves up) and held within 0..5 s.
export function normalizeTrackingDelay(seconds: number): number {
  const rounded = Math.floor(seconds * 100 + 0.5) / 100;
  return Math.min(presetTrackingDelayRange.max, Math.max(presetTrackingDelayRange.min, rounded));
}

export async function setPresetTrackingDelay(seconds: number): Promise<void> {
  const value = normalizeTrackingDelay(seconds);
  const before = store.desk.presetTrackingDelay;
  const mine = showAtOnce("delay", () => {
    store.desk.presetTrackingDelay = value;
  });
  await confirmOrRevert("delay", mine, {
    send: () => invoke("set_preset_tracking_delay", { seconds: value }),
    readDesk: true,
    revert: (desk) => {
      store.desk.presetTrackingDelay = desk ? desk.presetTrackingDelay : before;
    },
    refused: report,
  });
}

// View preferences of the page itself.

export function setJoystickEnabled(on: boolean): void {
  store.joystick.enabled = on;
  writeStored(STORAGE_JOYSTICK, on);
  render();
}

export function setDetailsHidden(on: boolean): void {
  store.detailsHidden = on;
  writeStored(STORAGE_DETAILS_HIDDEN, on);
  render();
}

export function setFitScreen(on: boolean): void {
  store.fitScreen = on;
  writeStored(STORAGE_FIT_SCREEN, on);
  render();
}

// Events ----------------------------------------------------------------------------------

// What the main panel does with the events that reach beyond the store.
export interface EventHooks {
  menu(id: string): void;
  cameraStateLoaded(): void;
  showError(text: string): void;
  recordingStopped(index: number): void;
}

// Registers the main panel's handlers in this order; a failed registration leaves the
// rest unregistered and is otherwise ignored.
export async function registerEventHandlers(hooks: EventHooks): Promise<void> {
  try {
    await listen("menu", (id) => hooks.menu(String(id)));
    await listen("show-state", (show) => {
      store.show = show;
      render();
    });
    await listen("desk-reloaded", () => {
      reloadAll().catch((e) => console.warn("reload", errorText(e)));
    });
    await listen("locked", (locked) => {
      store.locked = locked === true;
      confirmed.locked = store.locked;
      render();
    });
    await listen("control-status", (status) => {
      store.control = status;
      render();
    });
    await listen("camera-state-loaded", () => {
      // The desk loads first: a later loading command that fails does not keep the
      // operator from being asked about the show's camera state.
      reloadAll()
        .catch((e) => console.warn("reload", errorText(e)))
        .then(() => hooks.cameraStateLoaded());
    });
    await listen("show-error", (text) => hooks.showError(String(text)));
    await listen("channel-state", ({ index, state }) => {
      if (!validIndex(index)) return;
      store.states[index] = state;
      render(index);
    });
    await listen("audio-state", ({ index, audio }) => {
      if (!validIndex(index)) return;
      store.audio[index] = audio;
      render(index);
    });
    await listen("stream-state", ({ index, stream }) => {
      if (!validIndex(index)) return;
      store.stream[index] = stream;
      render(index);
    });
    await listen("link-state", ({ index, link }) => {
      if (!validIndex(index)) return;
      store.link[index] = link;
      render(index);
    });
    await listen("recording-stopped-unexpectedly", (index) => {
      if (validIndex(index)) hooks.recordingStopped(index);
    });
    await listen("tally", (snapshot) => {
      store.tally.snapshot = snapshot;
      render();
    });
    await listen("midi-status", (status) => {
      store.midi.status = status;
      render();
    });
    await listen("midi-learned", ({ slot, binding }) =>
      notifyMidiLearned(slot, binding),
    );
    await listen("selected", (index) => {
      if (!validIndex(index)) return;
      store.selected = index;
      confirmed.selected = index;
      store.page = Math.floor(index / channelsPerPage());
      render();
    });
  } catch (e) {
    console.warn("event registration", errorText(e));
  }
}

// Forgets the queues, timers and confirmed values (tests).
export function resetWiring(): void {
  audioQueues.clear();
  if (speedsTimer !== null) clearTimeout(speedsTimer);
  speedsTimer = null;
  confirmed.locked = false;
  confirmed.selected = 0;
  for (const k of Object.keys(generation) as (keyof typeof generation)[]) generation[k] = 0;
  errorReporter = (text) => console.error(text);
}
