// Start-up and wiring: events from the native side, the state, answers and undo, keys, views.

import * as format from "./format.js";
import { send, failed, errorText } from "./native.js";
import { Library } from "./library.js";
import { Playback } from "./player.js";
import { Feed } from "./feed.js";
import { Piles } from "./piles.js";
import { Finish } from "./finish.js";
import * as dialogs from "./dialogs.js";
import { setHidden, setText } from "./dom.js";
import { keyTable, requiredFeedKeys, matchKey } from "./keys.js";

const $ = (id) => document.getElementById(id);

// Failures that mean the store did not take the answer; anything else is a save failure,
// where the store keeps the answer in memory and the banner says it isn't saved yet.
const refusals = new Set([
  "Nothing to Change.",
  "Choose a Music Folder First.",
  "More Answers Than Songs in Your Music Folder. Nothing Was Changed.",
  "Not allowed.",
]);

function isSaveFailure(reply) {
  return failed(reply) && !refusals.has(reply.error) && !String(reply.error).startsWith("Quorvel's native side");
}

// The library writes each byte of a name that is not UTF-8 as U+FFFD; every other item it skips is
// one it may not open or a link that leads nowhere.
function skippedReason(path) {
  return path.includes("\uFFFD")
    ? "Its name isn't UTF-8 text, so Quorvel can't open it. Rename it to read it."
    : "Quorvel isn't allowed to open it, or it is a link that leads nowhere.";
}

const viewNames = ["feed", "piles", "finish"];
const foldersActions = new Set(["exportCSV", "exportPlaylist", "trashCut", "focusFeed", "focusPiles", "focusFinish"]);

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
    this.mode = "loading"; // loading, welcome, missing, error, folder
    this.view = "feed";
    this.folder = null;
    this.folderName = "";
    this.missing = null;
    this.progress = null;
    this.saveError = null;
    this.settings = { startAt: 0.3, autoplay: true };
    this.trashedCount = 0;
    this.undoStack = [];
    this.stateRequest = 0;
    this.statePending = false;
    this.answeredWhileLoading = new Map();
    this.stateDrawn = false;
    // What the menu words and the page's buttons ask for, by name.
    this.actions = {
      focusFeed: () => this.show("feed"),
      focusPiles: () => this.show("piles"),
      focusFinish: () => this.show("finish"),
      exportCSV: () => this.finish.exportDecisions(),
      exportPlaylist: () => this.finish.exportPlaylist(),
      trashCut: () => {
        this.show("finish");
        return this.finish.trashCut();
      },
      undo: () => this.undo(),
      help: () => this.toggleHelp(),
      chooseFolder: () => this.chooseFolder(),
      retryFolder: () => this.retryFolder(),
      reload: () => this.loadState(),
      keep: () => this.feedAnswer("Y"),
      cut: () => this.feedAnswer("N"),
      playPause: () => this.playPause(),
      previous: () => this.feed.step(-1),
      next: () => this.feed.step(1),
    };
  }

  // ---- events ----

  event(name, payload) {
    if (!payload || typeof payload !== "object") return;
    switch (name) {
      case "songs":
        if (!this.statePending && Array.isArray(payload.songs)) this.songsArrived(payload.songs);
        break;
      case "removed":
        if (!this.statePending && Array.isArray(payload.ids)) this.songsRemoved(payload.ids);
        break;
      case "progress":
        if (!this.statePending) this.progressChanged(payload);
        break;
      case "time":
        this.playback.onTime(payload);
        break;
      case "ended":
        this.playback.onEnded(payload);
        break;
      case "saveError":
        if (!this.statePending) this.setSaveError(payload.error ?? null);
        break;
      case "menu":
        if (typeof payload.action === "string") this.menu(payload.action);
        break;
      case "folder":
        this.loadState();
        break;
      default:
        break;
    }
  }

  // While a state request is out, data events are already part of the state it will bring.
  songsArrived(songs) {
    if (this.library.merge(songs).length === 0) return;
    this.libraryChanged();
  }

  songsRemoved(ids) {
    const gone = new Set(this.library.remove(ids));
    if (gone.size === 0) return;
    if (gone.has(this.playback.id)) this.playback.stop();
    this.undoStack = this.undoStack.filter((entry) => !gone.has(entry.id));
    this.libraryChanged();
  }

  progressChanged(progress) {
    const wasMissing = this.progress?.folderMissing === true;
    this.progress = progress;
    if (this.folder && progress.folderMissing === true && this.mode === "folder") {
      // The state says whether the folder is gone or only can't be read.
      this.loadState();
      return;
    } else if (this.folder && wasMissing && progress.folderMissing === false && this.mode === "missing") {
      this.loadState();
      return;
    }
    this.renderProgress();
    if (this.library.size === 0 && this.isShowing("feed")) this.feed.render();
  }

  setSaveError(error) {
    this.saveError = typeof error === "string" && error !== "" ? error : null;
    $("save-banner").hidden = this.saveError === null;
    $("save-banner-error").textContent = this.saveError ?? "";
  }

  menu(action) {
    if (foldersActions.has(action) && !this.folder) {
      this.loadState().then(() => {
        if (this.folder) this.menu(action);
      });
      return;
    }
    this.act(action);
  }

  act(name) {
    return Object.hasOwn(this.actions, name) ? this.actions[name]() : undefined;
  }

  // ---- state ----

  async loadState() {
    const request = ++this.stateRequest;
    this.statePending = true;
    this.answeredWhileLoading = new Map();
    const state = await send("state");
    if (request !== this.stateRequest) return;
    this.statePending = false;
    this.applyState(state);
  }

  applyState(state) {
    if (!state || failed(state) || !Array.isArray(state.songs)) {
      $("error-text").textContent = errorText(state, "The native side sent no usable state.");
      this.setMode("error");
      return;
    }
    const folder = typeof state.folder === "string" ? state.folder : null;
    if (folder !== this.folder) {
      this.feed.reset();
      this.undoStack = [];
      this.finish.clearSummary();
      if (this.folder !== null) this.playback.forget();
    }
    this.folder = folder;
    this.folderName = typeof state.folderName === "string" ? state.folderName : "";
    // Starting over: what failed before (a folder that was away) is tried again when asked.
    this.feed.forgetError();
    this.library.reset(state.songs, state.answers);
    // Answers given after the request left were not in it; the page's own are newer (setAnswer
    // keeps the counts).
    for (const [id, answer] of this.answeredWhileLoading) this.library.setAnswer(id, answer);
    this.trashedCount = Array.isArray(state.trashed) ? state.trashed.length : 0;
    if (state.settings && typeof state.settings === "object") this.applySettings(state.settings);
    this.progress = state.progress && typeof state.progress === "object" ? state.progress : null;
    this.missing = state.missingFolder && typeof state.missingFolder === "object" ? state.missingFolder : null;
    this.setSaveError(state.saveError ?? null);
    this.stateDrawn = true;
    if (this.missing) this.setMode("missing");
    else this.setMode(folder ? "folder" : "welcome");
  }

  applySettings(settings) {
    if (Number.isFinite(settings.startAt)) this.settings.startAt = settings.startAt;
    if (typeof settings.autoplay === "boolean") this.settings.autoplay = settings.autoplay;
    const percent = Math.round(this.settings.startAt * 100);
    $("start-at").value = String(percent);
    $("start-at-value").textContent = format.percent(percent);
    $("autoplay").checked = this.settings.autoplay;
  }

  // ---- views ----

  setMode(mode) {
    this.mode = mode;
    // The native side stops the song of a folder that went away.
    if (mode === "missing") this.playback.forget();
    const withFolder = mode === "folder";
    $("tabs").hidden = !withFolder;
    $("settings-button").hidden = !withFolder;
    $("folder-name").hidden = !this.folder;
    $("folder-name").textContent = this.folderName;
    $("folder-name").title = `Show “${this.folderName}” in the file manager`;
    if (mode === "missing") this.renderMissing();
    for (const name of ["loading", "welcome", "missing", "error"]) $(`view-${name}`).hidden = mode !== name;
    if (!withFolder) {
      for (const name of viewNames) $(`view-${name}`).hidden = true;
      this.closePopovers();
    }
    this.renderProgress();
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
    await this.loadState();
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

  renderProgress() {
    const progress = this.mode === "folder" ? this.progress : null;
    const bar = $("progress");
    const fill = $("progress-fill");
    let text = "";
    bar.classList.remove("scanning", "analyzing");
    if (progress) {
      const { phase, found = 0, analyzed = 0, total = 0 } = progress;
      if (phase === "scanning") {
        bar.classList.add("scanning");
        text = `Looking for songs… ${format.count(found)} found`;
      } else if (phase === "analyzing") {
        bar.classList.add("analyzing");
        fill.style.width = `${total > 0 ? (100 * analyzed) / total : 0}%`;
        text = `Analysing ${format.count(analyzed)} of ${format.plural(total, "song")}`;
      } else if (total > 0) {
        text = format.plural(total, "song");
      }
    }
    $("status-text").textContent = text;
    const skipped = progress?.skipped ?? 0;
    const button = $("skipped-button");
    button.hidden = skipped === 0;
    button.textContent = `${format.count(skipped)} couldn't be read`;
    if (skipped === 0) $("skipped-popover").hidden = true;
  }

  // ---- answers ----

  // Sets or clears an answer here at once and tells the store; `listen` adds the time heard.
  async answer(id, value, { listen = false } = {}) {
    const before = this.library.answer(id);
    if (!this.library.song(id)) return;
    if (before === value) {
      if (value === "N") await this.cutAgain(id);
      return;
    }
    this.library.setAnswer(id, value);
    this.undoStack.push({ id, before, after: value });
    this.answerShown();
    const heard = this.playback.wasHeard(id) || listen ? this.playback.secondsHeard(id) : null;
    await this.store(id, value, before);
    if (value && heard !== null) this.recordListen(id, value, heard);
  }

  // A cut given again tells the store to take the file as it is now: the Trash refuses a file that
  // changed since it was cut until the listener has judged it again.
  async cutAgain(id) {
    const heard = this.playback.wasHeard(id) ? this.playback.secondsHeard(id) : null;
    const reply = await send("answer", { changes: { [id]: "N" } });
    if (failed(reply)) {
      if (isSaveFailure(reply)) this.setSaveError(errorText(reply));
      else this.toast(errorText(reply));
      return;
    }
    if (heard !== null) this.recordListen(id, "N", heard);
    this.toast("Cut again, as the file is now. Move the cut songs to the Trash to move it.");
  }

  async undo() {
    const entry = this.undoStack.pop();
    if (!entry) {
      this.toast("Nothing to undo.");
      return;
    }
    this.library.setAnswer(entry.id, entry.before);
    this.answerShown();
    if (entry.before === null && this.library.song(entry.id)) this.feed.goTo(entry.id);
    await this.store(entry.id, entry.before, entry.after, { undoing: entry });
  }

  answerShown() {
    this.feed.answered();
    this.piles.render();
    if (this.isShowing("finish")) this.finish.render();
  }

  async store(id, value, before, { undoing = null } = {}) {
    if (this.statePending) this.answeredWhileLoading.set(id, value);
    const reply = await send("answer", { changes: { [id]: value } });
    if (!failed(reply)) return;
    const text = errorText(reply, "Quorvel Couldn't Save Your Changes.");
    if (isSaveFailure(reply)) {
      // The store holds the answer but couldn't write it: keep it and say so.
      if (this.saveError === null) this.setSaveError(text);
      return;
    }
    if (this.library.answer(id) === value) {
      this.library.setAnswer(id, before);
      if (undoing) this.undoStack.push(undoing);
      else this.undoStack = this.undoStack.filter((entry) => !(entry.id === id && entry.after === value));
      this.answerShown();
    }
    this.toast(text);
  }

  async recordListen(id, verdict, seconds) {
    const s = Math.min(86400, Math.max(0, Math.round(seconds * 10) / 10));
    const reply = await send("listen", { id, v: verdict, s });
    if (failed(reply) && this.saveError === null && isSaveFailure(reply)) this.setSaveError(errorText(reply));
  }

  feedAnswer(value) {
    const id = this.feed.currentId;
    if (id) this.answer(id, value, { listen: true });
  }

  trashDone(reply) {
    const moved = reply.movedIds.filter((id) => typeof id === "string");
    for (const id of moved) this.library.setAnswer(id, null);
    this.trashedCount += Array.isArray(reply.trashed) ? reply.trashed.length : 0;
    this.songsRemoved(moved);
  }

  // ---- settings, popovers, help ----

  async changeSetting(key, value) {
    const reply = await send("setting", { key, value });
    if (failed(reply)) {
      this.toast(errorText(reply));
      return;
    }
    this.settings[key] = key === "startAt" ? Math.min(0.95, Math.max(0, value)) : value;
  }

  togglePopover(id, anchor) {
    const popover = $(id);
    const open = popover.hidden;
    this.closePopovers();
    if (!open) return;
    popover.hidden = false;
    const box = anchor.getBoundingClientRect();
    const width = popover.offsetWidth;
    popover.style.left = `${Math.max(8, Math.min(window.innerWidth - width - 8, box.right - width))}px`;
    if (anchor.closest("footer")) {
      popover.style.top = "";
      popover.style.bottom = `${window.innerHeight - box.top + 6}px`;
    } else {
      popover.style.bottom = "";
      popover.style.top = `${box.bottom + 6}px`;
    }
  }

  closePopovers() {
    $("settings-popover").hidden = true;
    $("skipped-popover").hidden = true;
  }

  fillSkipped() {
    const list = $("skipped-list");
    list.textContent = "";
    const paths = Array.isArray(this.progress?.skippedPaths) ? this.progress.skippedPaths : [];
    for (const path of paths) {
      const item = document.createElement("li");
      const name = document.createElement("span");
      name.className = "skipped-path";
      name.dir = "auto";
      name.textContent = path;
      const reason = document.createElement("span");
      reason.className = "skipped-reason";
      reason.textContent = skippedReason(path);
      item.append(name, reason);
      list.appendChild(item);
    }
    const more = (this.progress?.skipped ?? 0) - paths.length;
    $("skipped-more").hidden = more <= 0;
    $("skipped-more").textContent = `and ${format.count(more)} more`;
  }

  toggleHelp(show = dialogs.helpOpen() === false) {
    if (show) this.closePopovers();
    dialogs.showHelp(show);
  }

  toast(text) {
    dialogs.toast(text);
  }

  async chooseFolder() {
    const reply = await send("chooseFolder");
    if (failed(reply)) this.toast(errorText(reply));
    else if (reply && typeof reply.folder === "string") {
      this.view = "feed";
      await this.loadState();
    }
  }

  // ---- keys and clicks ----

  keyDown(event) {
    if (event.defaultPrevented || event.isComposing) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (dialogs.confirmOpen()) {
      if (event.key === "Escape") {
        event.preventDefault();
        dialogs.answerConfirm(false);
      }
      return;
    }
    if (dialogs.helpOpen()) {
      if (event.key === "Escape" || event.key === "?" || event.key === "F1") {
        event.preventDefault();
        this.toggleHelp(false);
      }
      return;
    }
    if (event.key === "Escape") {
      this.closePopovers();
      return;
    }
    const target = event.target;
    if (target instanceof Element && target.closest("input, textarea, select, [contenteditable]")) return;
    if ((event.key === " " || event.key === "Enter") && target instanceof Element && target.closest("button")) return;
    const scope = this.mode === "folder" ? this.view : "none";
    const entry = matchKey(scope, event.key);
    if (!entry) return;
    event.preventDefault();
    entry.run(this);
  }

  clicked(event) {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const popover = target.closest(".popover");
    if (!popover && !target.closest("#settings-button, #skipped-button")) this.closePopovers();
    const tab = target.closest(".tab");
    if (tab) return this.show(tab.dataset.view);
    if (target.closest(".pile-list")) return undefined;
    const button = target.closest("[data-action]");
    if (!button) return undefined;
    return this.act(button.dataset.action);
  }

  wire() {
    document.addEventListener("keydown", (event) => this.keyDown(event));
    document.addEventListener("click", (event) => this.clicked(event));
    // Buttons don't keep the focus after a click, so Space keeps meaning play/pause.
    document.addEventListener("mousedown", (event) => {
      if (event.target instanceof Element && event.target.closest("button")) event.preventDefault();
    });
    dialogs.setUpConfirm();
    dialogs.fillHelp(keyTable.help);
    $("help").addEventListener("click", (event) => {
      if (event.target === $("help")) this.toggleHelp(false);
    });
    $("help-button").addEventListener("click", () => this.toggleHelp());
    $("folder-name").addEventListener("click", () => send("showFolder"));
    $("settings-button").addEventListener("click", (event) => this.togglePopover("settings-popover", event.currentTarget));
    $("skipped-button").addEventListener("click", (event) => {
      this.fillSkipped();
      this.togglePopover("skipped-popover", event.currentTarget);
    });
    $("now-playing-button").addEventListener("click", () => {
      if (this.playback.id) this.playback.toggle(this.playback.id);
    });
    $("start-at").addEventListener("input", () => {
      $("start-at-value").textContent = format.percent($("start-at").value);
    });
    $("start-at").addEventListener("change", () => this.changeSetting("startAt", Number($("start-at").value) / 100));
    $("autoplay").addEventListener("change", () => this.changeSetting("autoplay", $("autoplay").checked));
  }

  // The Feed's first layout loads the fonts of its card, fallback fonts for its arrows included:
  // over 100 ms on a cold start. Done once while the state is on its way, it no longer holds up
  // the first card.
  prepareFeedLayout() {
    if (this.stateDrawn) return;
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
      stateDrawn: this.stateDrawn,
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
app.loadState();
// After the first frame, so that "Loading…" shows at once.
requestAnimationFrame(() => setTimeout(() => app.prepareFeedLayout(), 0));
