// Start-up and the views; the native side's events go to the part of the page that owns each.

import * as format from "./format.js";
import { send, failed, errorText } from "./native.js";
import { Library } from "./library.js";
import { Playback } from "./player.js";
import { Feed } from "./feed.js";
import { Piles } from "./piles.js";
import { Finish } from "./finish.js";
import { State } from "./state.js";
import { Answers } from "./answers.js";
import { Status } from "./status.js";
import { Input } from "./input.js";
import * as dialogs from "./dialogs.js";
import { setHidden, setText } from "./dom.js";
import { requiredFeedKeys, matchKey } from "./keys.js";

const $ = (id) => document.getElementById(id);

const viewNames = ["feed", "piles", "finish"];

class App {
  constructor() {
    this.library = new Library();
    this.playback = new Playback({
      onChange: () => this.playbackChanged(),
      onError: (id, text) => this.feed.playError(id, text),
      knownLength: (id) => this.library.song(id)?.length ?? 0,
    });
    this.feed = new Feed(this);
    this.piles = new Piles(this);
    this.finish = new Finish(this);
    this.state = new State(this);
    this.answers = new Answers(this);
    this.status = new Status(this);
    this.input = new Input(this);
    this.mode = "loading"; // loading, welcome, missing, error, folder
    this.view = "feed";
    this.folder = null;
    this.folderName = "";
    this.missing = null;
    this.settings = { startAt: 0.3, autoplay: true };
    this.trashedCount = 0;
  }

  // ---- events ----

  // While a state request is out, data events are already part of the state it will bring.
  event(name, payload) {
    if (!payload || typeof payload !== "object") return;
    const pending = this.state.pending;
    switch (name) {
      case "songs":
        if (!pending && Array.isArray(payload.songs)) this.state.songsArrived(payload.songs);
        break;
      case "removed":
        if (!pending && Array.isArray(payload.ids)) this.state.songsRemoved(payload.ids);
        break;
      case "progress":
        if (!pending) this.status.progressChanged(payload);
        break;
      case "time":
        this.playback.onTime(payload);
        break;
      case "ended":
        this.playback.onEnded(payload);
        break;
      case "saveError":
        if (!pending) this.answers.setSaveError(payload.error ?? null, payload.hint);
        break;
      case "menu":
        if (typeof payload.action === "string") this.input.menu(payload.action);
        break;
      case "folder":
        this.state.load();
        break;
      default:
        break;
    }
  }

  // ---- views ----

  setMode(mode) {
    this.mode = mode;
    // The native side stops the song of a folder that went away.
    if (mode === "missing") this.playback.forget();
    const withFolder = mode === "folder";
    $("tabs").hidden = !withFolder;
    $("settings-button").hidden = !withFolder;
    // A folder that isn't there can't be shown in the file manager; the missing view names it. One
    // that may not be read can: its permissions are changed there.
    $("folder-name").hidden = !this.folder || (mode === "missing" && this.missing?.unreadable !== true);
    $("folder-name").textContent = this.folderName;
    $("folder-name").title = `Show “${this.folderName}” in the file manager`;
    if (mode === "missing") this.renderMissing();
    for (const name of ["loading", "welcome", "missing", "error"]) $(`view-${name}`).hidden = mode !== name;
    if (!withFolder) {
      for (const name of viewNames) $(`view-${name}`).hidden = true;
      this.status.closePopovers();
    }
    this.status.render();
    if (withFolder) this.show(this.view);
    else this.renderNowPlaying();
  }

  renderMissing() {
    const unreadable = this.missing?.unreadable === true;
    $("missing-title").textContent = unreadable
      ? "Quorvel can't open your music folder."
      : "Quorvel can't find your music folder.";
    $("missing-text").textContent = unreadable
      ? "The folder is there, but Quorvel isn't allowed to read it. Check its permissions in the file manager, then try again."
      : "It may have been moved or renamed, or be on a drive that isn't plugged in.";
    $("missing-name").textContent = this.missing?.name ?? "";
    $("missing-path").textContent = this.missing?.path ?? "";
  }

  // The same folder once more: it may be back, plugged in or readable again.
  async retryFolder() {
    const button = $("missing-retry");
    button.disabled = true;
    const reply = await send("rescan");
    await this.state.load();
    button.disabled = false;
    if (failed(reply)) this.toast(errorText(reply));
    else if (this.mode === "missing") {
      this.toast(this.missing?.unreadable ? "Quorvel still can't open the folder." : "The folder still isn't there.");
    }
  }

  isShowing(view) {
    return this.mode === "folder" && this.view === view;
  }

  show(view) {
    if (!viewNames.includes(view)) return;
    this.view = view;
    if (this.mode !== "folder") return;
    for (const name of viewNames) $(`view-${name}`).hidden = name !== view;
    for (const tab of document.querySelectorAll(".tab")) {
      tab.classList.toggle("active", tab.dataset.view === view);
      tab.setAttribute("aria-selected", String(tab.dataset.view === view));
    }
    if (view === "feed") this.feed.shown();
    else this.feed.render();
    this.piles.render();
    if (view === "finish") this.finish.render();
    this.renderNowPlaying();
  }

  libraryChanged() {
    this.feed.libraryChanged();
    this.status.render();
    this.piles.render();
    if (this.isShowing("finish")) this.finish.render();
  }

  playbackChanged() {
    this.feed.renderTime();
    this.piles.playbackChanged();
    this.renderNowPlaying();
  }

  // The song loaded, in every view but the feed card that shows it, so it can always be paused.
  renderNowPlaying() {
    const playback = this.playback;
    const song = playback.id ? this.library.song(playback.id) : undefined;
    const visible = Boolean(song) && !(this.isShowing("feed") && this.feed.currentId === song.id);
    setHidden($("now-playing"), !visible);
    if (!visible) return;
    const button = $("now-playing-button");
    button.classList.toggle("playing", playback.playing);
    const length = playback.length(song.id);
    const name = song.title || song.rel;
    if ($("now-playing-title").textContent !== name) {
      $("now-playing-title").textContent = name;
      button.title = `Play or pause “${name}”`;
    }
    setText($("now-playing-time"), `${format.clock(playback.t)} / ${format.clock(length)}`);
  }

  // Space and the feed's play button: the feed's own song where it shows one, else the song loaded.
  playPause() {
    if (this.isShowing("feed") && this.feed.currentId) this.feed.playPause();
    else if (this.playback.id) this.playback.toggle(this.playback.id);
  }

  toast(text) {
    dialogs.toast(text);
  }

  async chooseFolder() {
    const reply = await send("chooseFolder");
    if (failed(reply)) this.toast(errorText(reply));
    else if (reply && typeof reply.folder === "string") {
      this.view = "feed";
      await this.state.load();
    }
  }

  wire() {
    this.input.wire();
    this.status.wire();
    $("folder-name").addEventListener("click", () => send("showFolder"));
    $("now-playing-button").addEventListener("click", () => {
      if (this.playback.id) this.playback.toggle(this.playback.id);
    });
  }

  // The Feed's first layout loads the fonts of its card, fallback fonts for its arrows included:
  // over 100 ms on a cold start. Done once while the state is on its way, it no longer holds up
  // the first card.
  prepareFeedLayout() {
    if (this.state.drawn) return;
    const parts = ["tabs", "view-feed", "feed-card"].map((id) => $(id));
    const wasHidden = parts.map((part) => part.hidden);
    const title = $("feed-title");
    const titleText = title.textContent;
    title.textContent = "Aa";
    for (const part of parts) {
      part.style.visibility = "hidden";
      part.hidden = false;
    }
    void document.body.offsetHeight; // all is put back before anything is painted
    parts.forEach((part, i) => {
      part.hidden = wasHidden[i];
      part.style.visibility = "";
    });
    title.textContent = titleText;
  }

  // The page's own wiring, for the self test. Tests may ask for the song ids in the page's order.
  selfTest(options = {}) {
    const checks = {
      eventFunction: typeof window.quorvelEvent === "function",
      views: viewNames.every((name) => $(`view-${name}`) instanceof HTMLElement),
      stateDrawn: this.state.drawn,
      keyMap: requiredFeedKeys.every((key) => typeof matchKey("feed", key)?.run === "function"),
      linuxClass: document.documentElement.classList.contains("linux"),
    };
    return {
      ...checks,
      ok: Object.values(checks).every(Boolean) && window.quorvelPageErrors.length === 0,
      mode: this.mode,
      songs: this.library.size,
      errors: window.quorvelPageErrors.slice(0, 10),
      ...(options?.ids ? { ids: this.library.songs.map((song) => song.id) } : {}),
    };
  }
}

const app = new App();
window.quorvelEvent = (name, payload) => app.event(name, payload);
window.quorvelSelfTest = (options) => app.selfTest(options);
app.wire();
app.state.load();
// After the first frame, so that "Loading…" shows at once.
requestAnimationFrame(() => setTimeout(() => app.prepareFeedLayout(), 0));
