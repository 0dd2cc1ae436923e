// The state: asked of the native side whole, applied to the page, then kept up to date by the
// songs that come and go.

import { send, failed, errorText, lost } from "./native.js";

const $ = (id) => document.getElementById(id);

// A large state comes in pieces of its text: the opening '{"songs":[', pieces of whole songs, then
// from the closing bracket on the rest, which says which list of the library the songs are. When
// the page holds that very list, the songs are not read at all, and need not even come (the pieces
// are then `without` them); otherwise they are read piece by piece, each song the page already
// holds unchanged kept as it is, so that what is read again is let go at once. Pieces of another
// shape are read as one text.
function readState(pieces, library) {
  if (pieces[0] !== '{"songs":[') return JSON.parse(pieces.join(""));
  let end = 1;
  while (end < pieces.length && pieces[end].startsWith("{")) end += 1;
  const rest = pieces.slice(end).join("");
  if (!rest.startsWith("]")) return JSON.parse(pieces.join(""));
  const members = rest.slice(1).replace(/^,/, "");
  const state = JSON.parse(`{${members}`);
  if (library.holdsList(state.songsVersion)) {
    state.songs = library.songs;
    return state;
  }
  // Songs left out for a list the page no longer holds: asked for again.
  if (pieces.without !== undefined) return null;
  const songs = [];
  for (let at = 1; at < end; at += 1) {
    const piece = pieces[at].endsWith(",") ? pieces[at].slice(0, -1) : pieces[at];
    for (const record of JSON.parse(`[${piece}]`)) songs.push(library.adopt(record));
  }
  state.songs = songs;
  return state;
}

// A state lost on its way is asked for again, a little later each time, before the page gives up.
const retryDelaysMs = [250, 1000, 2500];
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class State {
  constructor(app) {
    this.app = app;
    this.request = 0;
    this.pending = false;
    this.answeredWhileLoading = new Map();
    this.drawn = false;
  }

  async load() {
    const request = ++this.request;
    this.pending = true;
    this.answeredWhileLoading = new Map();
    const library = this.app.library;
    const ask = () => send("state", {}, { read: (pieces) => readState(pieces, library), holding: library.listVersion });
    let state = await ask();
    for (const delay of retryDelaysMs) {
      if (request !== this.request || !lost(state)) break;
      await wait(delay);
      if (request === this.request) state = await ask();
    }
    if (request !== this.request) return;
    this.pending = false;
    this.apply(state);
  }

  // An answer given while a state request is out, which that state may not hold yet.
  answered(id, value) {
    if (this.pending) this.answeredWhileLoading.set(id, value);
  }

  apply(state) {
    const app = this.app;
    if (!state || failed(state) || !Array.isArray(state.songs)) {
      $("error-text").textContent = errorText(state, "The native side sent no usable state.");
      app.setMode("error");
      return;
    }
    const folder = typeof state.folder === "string" ? state.folder : null;
    if (folder !== app.folder) {
      app.feed.reset();
      app.answers.forget();
      app.finish.clearSummary();
      if (app.folder !== null) app.playback.forget();
    }
    app.folder = folder;
    app.folderName = typeof state.folderName === "string" ? state.folderName : "";
    // Starting over: what failed before (a folder that was away) is tried again when asked.
    app.feed.forgetError();
    app.library.reset(state.songs, state.answers, state.songsVersion);
    // Answers given after the request left were not in it; the page's own are newer (setAnswer
    // keeps the counts).
    for (const [id, answer] of this.answeredWhileLoading) app.library.setAnswer(id, answer);
    app.trashedCount = Array.isArray(state.trashed) ? state.trashed.length : 0;
    if (state.settings && typeof state.settings === "object") app.status.applySettings(state.settings);
    app.status.progress = state.progress && typeof state.progress === "object" ? state.progress : null;
    app.missing = state.missingFolder && typeof state.missingFolder === "object" ? state.missingFolder : null;
    app.answers.setSaveError(state.saveError ?? null, state.saveHint);
    this.drawn = true;
    if (app.missing) app.setMode("missing");
    else app.setMode(folder ? "folder" : "welcome");
  }

  songsArrived(songs) {
    if (this.app.library.merge(songs).length === 0) return;
    this.app.libraryChanged();
  }

  songsRemoved(ids) {
    const app = this.app;
    const gone = new Set(app.library.remove(ids));
    if (gone.size === 0) return;
    if (gone.has(app.playback.id)) app.playback.stop();
    app.answers.forgetSongs(gone);
    app.libraryChanged();
  }
}
