// Answers: set here at once and told to the store, undone in order, taken back when the store
// refuses them; the banner while the store can't save them.

import { send, failed, refused, errorText } from "./native.js";

const $ = (id) => document.getElementById(id);

// Any failure but a refusal is a save failure: the store keeps the answer in memory and the banner
// says it isn't saved yet.
function isSaveFailure(reply) {
  return failed(reply) && !refused(reply);
}

export class Answers {
  constructor(app) {
    this.app = app;
    this.undoStack = [];
    this.saveError = null;
  }

  // Sets or clears an answer here at once and tells the store; `listen` adds the time heard. The
  // time heard is read once the store has replied: its reply comes after every time report the
  // player sent before the answer reached it, those still on their way at the key press included.
  async answer(id, value, { listen = false } = {}) {
    const library = this.app.library;
    const playback = this.app.playback;
    const before = library.answer(id);
    if (!library.song(id)) return;
    if (before === value) {
      if (value === "N") await this.cutAgain(id);
      return;
    }
    library.setAnswer(id, value);
    this.undoStack.push({ id, before, after: value });
    this.shown();
    const taken = await this.store(id, value, before);
    const heard = playback.wasHeard(id) || listen ? playback.secondsHeard(id) : null;
    if (taken && value && heard !== null) this.recordListen(id, value, heard);
  }

  // A cut given again tells the store to take the file as it is now: the Trash refuses a file that
  // changed since it was cut until the listener has judged it again.
  async cutAgain(id) {
    const playback = this.app.playback;
    const reply = await send("answer", { changes: { [id]: "N" } });
    if (failed(reply)) {
      if (isSaveFailure(reply)) this.setSaveError(errorText(reply), reply.hint);
      else this.app.toast(errorText(reply));
      return;
    }
    if (playback.wasHeard(id)) this.recordListen(id, "N", playback.secondsHeard(id));
    this.app.toast("Cut again, as the file is now. Move the cut songs to the Trash to move it.");
  }

  async undo() {
    const app = this.app;
    const entry = this.undoStack.pop();
    if (!entry) {
      app.toast("Nothing to undo.");
      return;
    }
    app.library.setAnswer(entry.id, entry.before);
    this.shown();
    if (entry.before === null && app.library.song(entry.id)) app.feed.goTo(entry.id);
    await this.store(entry.id, entry.before, entry.after, { undoing: entry });
  }

  shown() {
    const app = this.app;
    app.feed.answered();
    app.piles.render();
    if (app.isShowing("finish")) app.finish.render();
  }

  // Whether the store took the answer, saved or not.
  async store(id, value, before, { undoing = null } = {}) {
    const app = this.app;
    app.state.answered(id, value);
    const reply = await send("answer", { changes: { [id]: value } });
    if (!failed(reply)) return true;
    const text = errorText(reply, "Quorvel Couldn't Save Your Changes.");
    if (isSaveFailure(reply)) {
      // The store holds the answer but couldn't write it: keep it and say so.
      if (this.saveError === null) this.setSaveError(text, reply.hint);
      return true;
    }
    if (app.library.answer(id) === value) {
      app.library.setAnswer(id, before);
      if (undoing) this.undoStack.push(undoing);
      else this.undoStack = this.undoStack.filter((entry) => !(entry.id === id && entry.after === value));
      this.shown();
    }
    app.toast(text);
    return false;
  }

  async recordListen(id, verdict, seconds) {
    const s = Math.min(86400, Math.max(0, Math.round(seconds * 10) / 10));
    const reply = await send("listen", { id, v: verdict, s });
    if (failed(reply) && this.saveError === null && isSaveFailure(reply)) this.setSaveError(errorText(reply), reply.hint);
  }

  feedAnswer(value) {
    const id = this.app.feed.currentId;
    if (id) this.answer(id, value, { listen: true });
  }

  trashDone(reply) {
    const app = this.app;
    const moved = reply.movedIds.filter((id) => typeof id === "string");
    for (const id of moved) app.library.setAnswer(id, null);
    app.trashedCount += Array.isArray(reply.trashed) ? reply.trashed.length : 0;
    app.state.songsRemoved(moved);
  }

  // The error and what becomes of the answers, both from the native side, which knows the cause.
  setSaveError(error, hint) {
    this.saveError = typeof error === "string" && error !== "" ? error : null;
    $("save-banner").hidden = this.saveError === null;
    $("save-banner-error").textContent = this.saveError ?? "";
    $("save-banner-note").textContent =
      this.saveError !== null && typeof hint === "string" && hint !== ""
        ? hint
        : "Your changes are kept here and will be saved as soon as saving works again.";
  }

  // Another folder: its answers are not these.
  forget() {
    this.undoStack = [];
  }

  forgetSongs(gone) {
    this.undoStack = this.undoStack.filter((entry) => !gone.has(entry.id));
  }
}
