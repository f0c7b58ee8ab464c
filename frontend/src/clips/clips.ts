// The Clips page of one camera ("#clips=<n>"): browses the camera's SD card, plays clips
// straight from the camera, copies picked clips into a folder of this computer, deletes
// clips and formats the card. Card information, the list, copies, deletion and formatting
// go through the back end's album commands; thumbnails and playback come from the camera.
//
// A failure is what a command rejected: the page remembers that with the message instead
// of guessing it from the message's wording.
import "./clips.css";
import { invoke, listen } from "../backend/backend";
import {
  actingClips,
  cardLine,
  clipFileName,
  clipUrl,
  copyName,
  deleteQuestion,
  downloadSize,
  formatClipCount,
  formatClipSize,
  formatClipTime,
  formatDuration,
  formatPlayerTime,
  formatQuestion,
  isClipPath,
  pickClip,
  pickedClips,
  playingLine,
  progressText,
  rowMeta,
  thumbnailUrl,
  tileMeta,
  type AlbumClip,
  type AlbumInfo,
} from "./clips-logic";
import { confirmDialog } from "../services/dialogs";
import { openDialog } from "../services/system";
import { readStored, writeStored } from "../desk/state";
import { button, consoleButton, makeElement, setText, type ConsoleButtonOptions, type Updaters } from "../kit/widgets";
import { errorText } from "../desk/wiring";
import { drawnIcon, type IconName } from "../kit/icons";

const PAGE_SIZE = 30;
const POLL_MS = 2000;
const FOLDER_KEY = "kelmar.clips.folder";
const VIEW_KEY = "kelmar.clips.view";
const PLAYER_ERROR = "The player could not open this clip. Save a copy to watch it in another player.";

type View = "list" | "thumbs";

interface ClipsState {
  index: number;
  host: string;
  cameraName: string;
  info: AlbumInfo | null;
  held: AlbumClip[];
  picked: Set<string>;
  anchor: string | null;
  playing: AlbumClip | null;
  preview: boolean;
  view: View;
  cameraRecording: boolean;
  busy: string;
  message: string;
  // The message is a failure (a command's rejection or the page's own failure text).
  failed: boolean;
  playerError: string;
  theater: boolean;
}

function storedView(): View {
  return readStored(VIEW_KEY) === "thumbs" ? "thumbs" : "list";
}

export async function startClipsPage(app: HTMLElement, index: number): Promise<void> {
  let target: { host: string; name: string };
  try {
    target = await invoke("album_target", { index });
  } catch (e) {
    document.title = "Clips";
    app.append(makeElement("div", "clips-empty clips-refused", errorText(e)));
    return;
  }
  const cameraName = target.name || `Camera ${index + 1}`;
  document.title = `Clips — ${cameraName}`;
  const page = new ClipsPage(app, {
    index,
    host: target.host,
    cameraName,
    info: null,
    held: [],
    picked: new Set(),
    anchor: null,
    playing: null,
    preview: true,
    view: storedView(),
    cameraRecording: false,
    busy: "",
    message: "",
    failed: false,
    playerError: "",
    theater: false,
  });
  await page.pollRecording();
  window.setInterval(() => void page.pollRecording(), POLL_MS);
  try {
    await listen("album-progress", (p) => page.progress(p));
  } catch {
    // no progress shown
  }
  page.redraw();
  await page.refresh();
}

class ClipsPage {
  private readonly updaters: Updaters = [];
  private readonly root = makeElement("div", "clips-app");
  private readonly card = makeElement("div", "clips-card", "Reading the card…");
  private readonly body = makeElement("div", "clips-body");
  private readonly area = makeElement("div", "clips-list");
  private readonly empty = makeElement("div", "clips-empty");
  private readonly pickedText = makeElement("span", "clips-picked");
  private more!: HTMLButtonElement;
  private readonly video = makeElement("video", "clips-video");
  private readonly placeholder = makeElement("div", "clips-placeholder", "Pick a clip to play it.");
  private readonly bar = makeElement("div", "clips-bar");
  private readonly time = makeElement("span", "clips-time", "0:00 / 0:00");
  private readonly seek = makeElement("input", "clips-seek");
  private readonly volume = makeElement("input", "clips-volume");
  private readonly videoInfo = makeElement("div", "clips-video-info");
  private readonly status = makeElement("div", "clips-status");
  private builtKey = "";
  // Each row or tile with its own clip: the camera's list may hold a clip twice, and each
  // of the two rows is marked for itself.
  private items: { clip: AlbumClip; el: HTMLElement }[] = [];
  private seeking = false;

  constructor(
    app: HTMLElement,
    private readonly s: ClipsState,
  ) {
    const player = makeElement("div", "clips-player");
    player.append(this.stage(), this.playerBar(), this.videoInfo, ...this.playerActions());
    this.body.append(this.browser(), player);
    this.root.append(this.header(), this.body, this.status);
    app.append(this.root);

    window.addEventListener("keydown", (e) => this.onKey(e));
    window.addEventListener("resize", () => void this.checkFullScreen());
  }

  // ---- Building ----

  private busy(): boolean {
    return this.s.busy !== "";
  }

  private loaded(): boolean {
    return this.s.playing !== null;
  }

  private acting(): AlbumClip[] {
    return actingClips(this.s.held, this.s.picked, this.s.playing);
  }

  private button(o: ConsoleButtonOptions): HTMLButtonElement {
    return consoleButton(this.updaters, { compact: false, ...o });
  }

  // The camera's name and card, Refresh and Format.
  private header(): HTMLElement {
    const title = makeElement("div", "clips-title", `Clips — ${this.s.cameraName}`);
    const header = makeElement("div", "clips-header");
    const headLeft = makeElement("div", "clips-head-text");
    headLeft.append(title, this.card);
    const headButtons = makeElement("div", "clips-head-buttons");
    headButtons.append(
      this.button({ name: "Refresh", enabled: () => !this.busy(), onClick: () => void this.refresh() }),
      this.button({
        name: "Format card…",
        title: "Erase everything on the card",
        tint: "#c0392b",
        enabled: () => !this.busy() && !this.s.cameraRecording && this.s.info?.present === true,
        onClick: () => void this.formatFlow(),
      }),
    );
    header.append(headLeft, headButtons);
    return header;
  }

  // The list or thumbnails with their tools, and Load more.
  private browser(): HTMLElement {
    const tools = makeElement("div", "clips-tools");
    tools.append(
      this.button({ name: "List", active: () => this.s.view === "list", onClick: () => this.setView("list") }),
      this.button({ name: "Thumbnails", active: () => this.s.view === "thumbs", onClick: () => this.setView("thumbs") }),
      makeElement("span", "clips-gap"),
      this.button({
        name: "Select all",
        enabled: () => this.s.held.length > 0,
        onClick: () => {
          this.s.picked = new Set(this.s.held.map((c) => c.path));
          this.redraw();
        },
      }),
      this.button({
        name: "None",
        enabled: () => this.s.picked.size > 0,
        onClick: () => {
          this.s.picked = new Set();
          this.s.anchor = null;
          this.redraw();
        },
      }),
      this.pickedText,
    );
    const more = this.button({ name: "Load more", enabled: () => !this.busy(), onClick: () => void this.loadMore() });
    more.classList.add("clips-more");
    this.more = more;
    const scroller = makeElement("div", "clips-scroll");
    scroller.append(this.area);
    const left = makeElement("div", "clips-left");
    left.append(tools, scroller, this.more);
    return left;
  }

  // The video: no controls of its own, metadata only until it plays.
  private stage(): HTMLElement {
    this.video.controls = false;
    this.video.preload = "metadata";
    this.video.disablePictureInPicture = true;
    this.video.setAttribute("playsinline", "");
    this.video.addEventListener("click", () => this.playPause());
    this.video.addEventListener("dblclick", () => {
      if (this.loaded()) void this.setTheater(!this.s.theater);
    });
    for (const ev of ["timeupdate", "loadedmetadata", "durationchange", "emptied"]) {
      this.video.addEventListener(ev, () => this.showTime());
    }
    for (const ev of ["play", "pause", "ended", "volumechange"]) {
      this.video.addEventListener(ev, () => this.runUpdaters());
    }
    this.video.addEventListener("error", () => {
      if (!this.s.playing) return;
      this.s.playerError = PLAYER_ERROR;
      this.redraw();
    });
    const stage = makeElement("div", "clips-stage");
    stage.append(this.video, this.placeholder);
    return stage;
  }

  // Play, the time, seeking, mute, volume and full screen.
  private playerBar(): HTMLElement {
    this.seek.type = "range";
    this.seek.min = "0";
    this.seek.max = "1000";
    this.seek.value = "0";
    this.seek.addEventListener("input", () => {
      this.seeking = true;
      const d = this.video.duration;
      if (Number.isFinite(d) && d > 0) this.video.currentTime = (Number(this.seek.value) / 1000) * d;
    });
    const endSeek = () => {
      this.seeking = false;
    };
    this.seek.addEventListener("change", endSeek);
    this.seek.addEventListener("pointerup", endSeek);
    this.volume.type = "range";
    this.volume.min = "0";
    this.volume.max = "100";
    this.volume.value = "100";
    this.volume.title = "Volume";
    this.volume.addEventListener("input", () => {
      const v = Number(this.volume.value);
      this.video.volume = v / 100;
      this.video.muted = v === 0;
    });
    this.bar.append(
      this.iconButton(() => (this.video.paused || this.video.ended ? "play" : "pause"), {
        title: "Play / pause (Space)",
        enabled: () => this.loaded(),
        onClick: () => this.playPause(),
      }),
      this.time,
      this.seek,
      this.iconButton(() => (this.video.muted || this.video.volume === 0 ? "muted" : "speaker"), {
        title: "Mute (M)",
        enabled: () => this.loaded(),
        onClick: () => this.flipMute(),
      }),
      this.volume,
      this.iconButton(() => "fullScreen", {
        title: "Full screen (F · Esc to come back)",
        enabled: () => this.loaded(),
        onClick: () => void this.setTheater(!this.s.theater),
      }),
    );
    return this.bar;
  }

  // A player button that shows a drawn icon, redrawn when the icon changes.
  private iconButton(icon: () => IconName, o: ConsoleButtonOptions): HTMLButtonElement {
    const b = this.button(o);
    b.classList.add("clips-icon-button");
    let shown: IconName | null = null;
    const update = () => {
      const name = icon();
      if (name === shown) return;
      shown = name;
      b.querySelector(".drawn-icon")?.remove();
      b.prepend(drawnIcon(name));
    };
    update();
    this.updaters.push(update);
    return b;
  }

  // Preview or full quality, Download and Delete.
  private playerActions(): HTMLElement[] {
    const quality = makeElement("div", "clips-quality");
    quality.append(
      this.button({ name: "720p preview", active: () => this.s.preview, onClick: () => this.setPreview(true) }),
      this.button({ name: "Full quality", active: () => !this.s.preview, onClick: () => this.setPreview(false) }),
    );
    const actions = makeElement("div", "clips-actions");
    actions.append(
      this.button({
        name: () => {
          const clips = this.acting();
          if (clips.length <= 1) return "Download…";
          const size = clips.reduce((sum, c) => sum + downloadSize(c, this.s.preview), 0);
          return `Download ${clips.length} clips (${formatClipSize(size)})…`;
        },
        title: "Copy the picked clips from the camera's card to a folder on this computer",
        tint: "#1cc68a",
        enabled: () => !(this.busy() || this.acting().length === 0),
        onClick: () => void this.downloadFlow(),
      }),
      this.button({
        name: () => {
          const n = this.acting().length;
          return `Delete${n > 1 ? ` (${n})` : ""}…`;
        },
        title: "Delete from the camera's card",
        tint: "#c0392b",
        enabled: () => !(this.busy() || this.s.cameraRecording || this.acting().length === 0),
        onClick: () => void this.deleteFlow(),
      }),
    );
    return [quality, actions];
  }

  // ---- Back-end reads ----

  async pollRecording(): Promise<void> {
    try {
      const states = await invoke("snapshot_all");
      const now = states[this.s.index]?.isRecording === true;
      if (now !== this.s.cameraRecording) {
        this.s.cameraRecording = now;
        this.redraw();
      }
    } catch {
      // the next poll tries again
    }
  }

  private setMessage(text: string, failed: boolean): void {
    this.s.message = text;
    this.s.failed = failed;
  }

  // Answers whether the card could be read.
  async refresh(): Promise<boolean> {
    this.s.busy = "Reading the card…";
    this.redraw();
    let ok = true;
    try {
      const info = await invoke("album_info", { index: this.s.index });
      const clips = info.present
        ? await invoke("album_list", { index: this.s.index, offset: 0, count: PAGE_SIZE })
        : [];
      this.s.info = info;
      this.s.held = clips.filter((c) => isClipPath(c.path));
      this.setMessage("", false);
    } catch (e) {
      ok = false;
      this.s.info = null;
      this.s.held = [];
      this.setMessage(errorText(e), true);
    }
    this.s.picked = new Set();
    const playing = this.s.playing;
    if (playing) {
      // The player keeps its clip when the card still holds it, now as the new list's row.
      const again = this.s.held.find((c) => c.path === playing.path);
      if (again) this.s.playing = again;
      else this.load(null);
    }
    this.s.busy = "";
    this.redraw();
    return ok;
  }

  private async loadMore(): Promise<void> {
    this.s.busy = "Loading…";
    this.redraw();
    try {
      const clips = await invoke("album_list", {
        index: this.s.index,
        offset: this.s.held.length,
        count: PAGE_SIZE,
      });
      const have = new Set(this.s.held.map((c) => c.path));
      for (const c of clips) {
        if (!isClipPath(c.path) || have.has(c.path)) continue;
        have.add(c.path);
        this.s.held.push(c);
      }
    } catch (e) {
      this.setMessage(errorText(e), true);
    }
    this.s.busy = "";
    this.redraw();
  }

  progress(p: { path: string; done: number; total: number }): void {
    if (!this.s.busy.startsWith("Copying")) return;
    setText(this.status, progressText(this.s.busy, Number(p.done) || 0, Number(p.total) || 0));
  }

  // ---- Flows ----

  private async downloadFlow(): Promise<void> {
    const clips = actingClips(this.s.held, this.s.picked, this.s.playing);
    if (clips.length === 0 || this.s.busy) return;
    let folder: string | string[] | null;
    try {
      folder = await openDialog({ title: "Save clips to…", directory: true, multiple: false, defaultPath: readStored(FOLDER_KEY) ?? undefined });
    } catch (e) {
      this.setMessage(`Could not open the folder picker (${errorText(e)}).`, true);
      this.redraw();
      return;
    }
    if (Array.isArray(folder)) folder = folder[0] ?? null;
    if (!folder) return;
    const dir = folder;
    writeStored(FOLDER_KEY, dir);
    const preview = this.s.preview;
    for (let i = 0; i < clips.length; i++) {
      const clip = clips[i];
      this.s.busy = `Copying ${i + 1} of ${clips.length}: ${clipFileName(clip.path)}…`;
      this.redraw();
      try {
        await invoke("album_download", {
          index: this.s.index,
          path: clip.path,
          preview,
          dir,
          name: copyName(clip, this.s.cameraName, preview),
        });
      } catch (e) {
        this.failed(e);
        return;
      }
    }
    this.s.busy = "";
    this.setMessage(`Saved ${formatClipCount(clips.length)} to ${dir}`, false);
    this.redraw();
  }

  private async deleteFlow(): Promise<void> {
    const clips = actingClips(this.s.held, this.s.picked, this.s.playing);
    if (clips.length === 0 || this.s.busy) return;
    const yes = await confirmDialog(deleteQuestion(clips, this.s.cameraName), {
      title: "Delete from the camera",
      kind: "warning",
      okLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    this.s.busy = "Deleting…";
    this.redraw();
    const paths = clips.map((c) => c.path);
    const index = this.s.index;
    await this.changeCard(() => invoke("album_delete", { index, paths }), `Deleted ${formatClipCount(clips.length)}.`);
  }

  private async formatFlow(): Promise<void> {
    if (this.s.busy) return;
    const first = await confirmDialog(formatQuestion(this.s.info, this.s.cameraName), {
      title: "Format the SD card",
      kind: "warning",
      okLabel: "Continue",
      danger: true,
    });
    if (!first) return;
    const second = await confirmDialog(`Last check: this erases the whole card in ${this.s.cameraName}.`, {
      title: "Format the SD card",
      kind: "warning",
      okLabel: "Format Card",
      danger: true,
      requireText: "FORMAT",
    });
    if (!second) return;
    this.s.busy = "Formatting — this can take a while…";
    this.load(null);
    this.redraw();
    const index = this.s.index;
    await this.changeCard(() => invoke("album_format", { index }), "The card was formatted.");
  }

  // Runs a command that changes the card, then reads the card again. A rejection is shown
  // as a failure with the command's own text; `done` only once the card could be read.
  private async changeCard(command: () => Promise<unknown>, done: string): Promise<void> {
    try {
      await command();
    } catch (e) {
      this.failed(e);
      return;
    }
    if (await this.refresh()) {
      this.setMessage(done, false);
      this.redraw();
    }
  }

  private failed(e: unknown): void {
    this.s.busy = "";
    this.setMessage(errorText(e), true);
    this.redraw();
  }

  // ---- Views and picking ----

  private setView(view: View): void {
    this.s.view = view;
    writeStored(VIEW_KEY, view);
    this.redraw();
  }

  private pick(path: string, shift: boolean): void {
    const anchor = this.s.anchor !== null && this.s.held.some((c) => c.path === this.s.anchor) ? this.s.anchor : null;
    const next = pickClip(this.s.held, this.s.picked, anchor, path, shift);
    this.s.picked = next.picked;
    this.s.anchor = next.anchor;
    this.redraw();
  }

  // ---- The player ----

  // Puts a clip (or none) into the player without redrawing.
  private load(clip: AlbumClip | null): void {
    this.s.playing = clip;
    this.s.playerError = "";
    this.video.pause();
    const url = clip ? clipUrl(this.s.host, clip.path, this.s.preview) : null;
    if (clip && url) {
      this.video.src = url;
      this.video.play().catch(() => {
        // a refused start leaves the clip paused
      });
    } else {
      this.s.playing = null;
      this.video.removeAttribute("src");
      this.video.load();
    }
  }

  private play(clip: AlbumClip | null): void {
    this.load(clip);
    this.redraw();
  }

  private setPreview(preview: boolean): void {
    this.s.preview = preview;
    if (this.s.playing) this.load(this.s.playing);
    this.redraw();
  }

  private playPause(): void {
    if (!this.s.playing) return;
    if (this.video.paused) this.video.play().catch(() => {});
    else this.video.pause();
  }

  private flipMute(): void {
    if (!this.s.playing) return;
    this.video.muted = !this.video.muted;
  }

  private skip(seconds: number): void {
    const d = this.video.duration;
    if (!this.s.playing || !Number.isFinite(d) || d <= 0) return;
    this.video.currentTime = Math.min(d, Math.max(0, this.video.currentTime + seconds));
  }

  private showTime(): void {
    const d = this.video.duration;
    const known = Number.isFinite(d) && d > 0;
    setText(this.time, `${formatPlayerTime(this.video.currentTime)} / ${formatPlayerTime(known ? d : 0)}`);
    if (!this.seeking) this.seek.value = String(known ? Math.round((this.video.currentTime / d) * 1000) : 0);
  }

  private async setTheater(on: boolean): Promise<void> {
    this.s.theater = on;
    this.root.classList.toggle("theater", on);
    document.documentElement.classList.toggle("theater", on);
    try {
      await invoke("plugin:window|set_fullscreen", { fullscreen: on });
    } catch (e) {
      this.setMessage(`Full screen failed (${errorText(e)}).`, true);
    }
    this.redraw();
  }

  // The operator may leave full screen another way: the theatre layout goes with it.
  private async checkFullScreen(): Promise<void> {
    if (!this.s.theater) return;
    try {
      const full = await invoke("plugin:window|is_fullscreen");
      if (full || !this.s.theater) return;
    } catch {
      return;
    }
    this.s.theater = false;
    this.root.classList.remove("theater");
    document.documentElement.classList.remove("theater");
    this.redraw();
  }

  private onKey(e: KeyboardEvent): void {
    const focus = document.activeElement;
    if (focus instanceof HTMLInputElement || focus instanceof HTMLTextAreaElement || focus instanceof HTMLSelectElement) return;
    if (document.querySelector(".modal.dialog")) return;
    const act = (fn: () => void) => {
      fn();
      e.preventDefault();
      e.stopPropagation();
    };
    if (e.key === "Escape") {
      if (this.s.theater) act(() => void this.setTheater(false));
      return;
    }
    if (!this.s.playing) return;
    if ((e.key === "f" || e.key === "F") && !e.metaKey && !e.ctrlKey) act(() => void this.setTheater(!this.s.theater));
    else if (e.key === " ") act(() => this.playPause());
    else if (e.key === "ArrowRight") act(() => this.skip(e.shiftKey ? 30 : 5));
    else if (e.key === "ArrowLeft") act(() => this.skip(e.shiftKey ? -30 : -5));
    else if ((e.key === "m" || e.key === "M") && !e.metaKey && !e.ctrlKey) this.flipMute();
  }

  // ---- Drawing ----

  private runUpdaters(): void {
    for (const u of this.updaters) u();
  }

  private buildItems(): void {
    const thumbs = this.s.view === "thumbs";
    this.area.className = thumbs ? "clips-grid" : "clips-list";
    this.area.replaceChildren();
    this.items = [];
    for (const clip of this.s.held) {
      const el = thumbs ? this.tile(clip) : this.row(clip);
      el.dataset.path = clip.path;
      this.items.push({ clip, el });
      this.area.append(el);
    }
  }

  // The thumbnail in its dark frame. One that cannot be loaded leaves the frame in place
  // with a picture symbol, so the rows and tiles keep their shape.
  private thumb(clip: AlbumClip): HTMLElement {
    const box = makeElement("div", "clips-thumb-box");
    const img = makeElement("img", "clips-thumb");
    img.alt = "";
    img.loading = "lazy";
    img.decoding = "async";
    img.draggable = false;
    const failed = () => box.classList.add("failed");
    img.addEventListener("error", failed);
    box.append(drawnIcon("picture", 22), img);
    const url = thumbnailUrl(this.s.host, clip.path);
    if (url) img.src = url;
    else failed();
    return box;
  }

  private row(clip: AlbumClip): HTMLElement {
    const row = makeElement("div", "clips-row");
    const check = makeElement("input", "clips-check");
    check.type = "checkbox";
    check.addEventListener("click", (e) => {
      e.stopPropagation();
      this.pick(clip.path, e.shiftKey);
    });
    const text = makeElement("div", "clips-row-text");
    text.append(
      makeElement("div", "clips-row-name", clipFileName(clip.path)),
      makeElement("div", "clips-row-when", formatClipTime(clip.started)),
      makeElement("div", "clips-row-meta", rowMeta(clip)),
    );
    row.append(check, this.thumb(clip), text);
    row.addEventListener("click", () => this.play(clip));
    return row;
  }

  private tile(clip: AlbumClip): HTMLElement {
    const tile = makeElement("div", "clips-tile");
    const frame = makeElement("div", "clips-tile-frame");
    // Rebuilt with the list, so it follows nothing.
    const play = button([], {
      className: "clips-tile-play",
      name: "▶",
      title: "Play",
      onClick: (e) => {
        e.stopPropagation();
        this.play(clip);
      },
    });
    frame.append(
      this.thumb(clip),
      // The mark shows only on a picked tile (redraw).
      makeElement("span", "clips-tile-check"),
      makeElement("span", "clips-tile-duration", formatDuration(clip.durationMs)),
      play,
    );
    const label = makeElement("div", "clips-tile-label");
    label.append(
      makeElement("div", "clips-tile-name", clipFileName(clip.path)),
      makeElement("div", "clips-tile-meta", tileMeta(clip)),
    );
    tile.append(frame, label);
    tile.addEventListener("click", (e) => this.pick(clip.path, e.shiftKey));
    tile.addEventListener("dblclick", () => this.play(clip));
    return tile;
  }

  redraw(): void {
    const s = this.s;
    this.body.classList.toggle("wide", s.view === "thumbs");

    // Rows and tiles are rebuilt only when the view or the list changed, so picking,
    // playing and the recording poll never reload thumbnails.
    const key = `${s.view}\n${s.held.map((c) => c.path).join("\n")}`;
    if (key !== this.builtKey) {
      this.builtKey = key;
      this.buildItems();
    }
    if (s.held.length === 0) {
      let text: string;
      if (s.info && !s.info.present) text = "There is no SD card in this camera.";
      else if (s.busy) text = "";
      else text = s.message || "There are no clips on this card.";
      setText(this.empty, text);
      if (this.empty.parentElement !== this.area) this.area.append(this.empty);
    } else if (this.empty.parentElement) {
      this.empty.remove();
    }
    for (const { clip, el } of this.items) {
      const picked = s.picked.has(clip.path);
      el.classList.toggle("selected", picked);
      el.classList.toggle("playing", s.playing === clip);
      const check = el.querySelector<HTMLInputElement>(".clips-check");
      if (check) check.checked = picked;
      const mark = el.querySelector(".clips-tile-check");
      if (mark) setText(mark, picked ? "✓" : "");
    }

    const chosen = pickedClips(s.held, s.picked);
    if (chosen.length) {
      const size = chosen.reduce((sum, c) => sum + downloadSize(c, s.preview), 0);
      setText(this.pickedText, `${chosen.length} picked · ${formatClipSize(size)}`);
    } else {
      setText(this.pickedText, s.held.length ? "Click clips to pick them · Shift-click a range" : "");
    }

    const line = cardLine(s.info, s.cameraRecording);
    if (line !== null) setText(this.card, line);
    this.more.hidden = !(s.info !== null && s.held.length < s.info.clipCount);

    const loaded = s.playing !== null;
    this.video.hidden = !loaded;
    this.placeholder.hidden = loaded;
    this.bar.classList.toggle("idle", !loaded);
    setText(this.videoInfo, s.playing ? playingLine(s.playing, s.preview) : "");

    setText(this.status, s.busy || s.playerError || s.message);
    this.status.classList.toggle("error", !s.busy && (s.playerError !== "" || (s.message !== "" && s.failed)));
    this.runUpdaters();
  }
}
