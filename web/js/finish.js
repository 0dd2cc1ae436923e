// Finish: the counts, the two exports and moving the cut songs to the Trash.

import * as format from "./format.js";
import { send, failed, errorText } from "./native.js";
import { confirmSheet } from "./dialogs.js";

const $ = (id) => document.getElementById(id);

// What the listener can do about a song the move left where it was, by the failure's code.
const failureHints = new Map([
  [
    "changed",
    "Listen to it again in Piles and press X to cut it again, then move the cut songs to the Trash once more.",
  ],
]);

export class Finish {
  constructor(app) {
    this.app = app;
    this.trashing = false;
  }

  render() {
    const library = this.app.library;
    $("finish-kept").textContent = format.count(library.counts.Y);
    $("finish-cut").textContent = format.count(library.counts.N);
    $("finish-open").textContent = format.count(library.unanswered);
    $("finish-cut-label").textContent = library.counts.N > 0 ? `cut · ${format.bytes(library.bytesOf("N"))}` : "cut";
    const trash = $("finish-trash");
    trash.disabled = this.trashing;
    trash.textContent = this.trashing ? "Moving to Trash…" : "Move Cut Songs to Trash…";
    const earlier = this.app.trashedCount;
    $("finish-trashed").hidden = earlier === 0;
    $("finish-trashed").textContent = `${format.plural(earlier, "song")} from this folder moved to the Trash so far.`;
  }

  note(text) {
    const element = $("finish-note");
    element.textContent = text;
    element.hidden = !text;
  }

  // Each export names the folder it is for: one that changed meanwhile exports nothing.
  async exportDecisions() {
    const reply = await send("exportCSV", { folder: this.app.folder });
    if (failed(reply)) this.note(errorText(reply));
    else if (reply && typeof reply.path === "string") this.note(`Decisions saved to ${reply.path}`);
  }

  async exportPlaylist() {
    const reply = await send("exportPlaylist", { folder: this.app.folder });
    if (failed(reply)) this.note(errorText(reply));
    else if (reply && typeof reply.path === "string") {
      this.note(`${format.plural(reply.count ?? 0, "kept song")} saved to ${reply.path}`);
    }
  }

  async trashCut() {
    if (this.trashing) return;
    const app = this.app;
    const library = app.library;
    const cut = library.counts.N;
    if (cut === 0) {
      this.note("No songs are cut, so there is nothing to move to the Trash.");
      return;
    }
    const folder = app.folder;
    const sure = await confirmSheet({
      title: `Move ${format.plural(cut, "cut song")} to the Trash?`,
      text: `${format.bytes(library.bytesOf("N"))} will move to the Trash from “${app.folderName}”. Each file is checked to be the one you heard before it moves. You can bring songs back from the Trash in your file manager.`,
      ok: "Move to Trash",
    });
    if (!sure || folder !== app.folder) return;
    this.trashing = true;
    this.note("");
    this.render();
    const reply = await send("trashCut", { folder });
    this.trashing = false;
    if (reply && !failed(reply) && Array.isArray(reply.movedIds)) app.answers.trashDone(reply);
    this.showSummary(reply);
    this.render();
  }

  showSummary(reply) {
    const summary = $("trash-summary");
    const failures = $("summary-failures");
    failures.textContent = "";
    summary.hidden = false;
    summary.classList.toggle("bad", !reply || failed(reply));
    if (!reply || failed(reply)) {
      $("summary-title").textContent = "Nothing was moved.";
      $("summary-line").textContent = errorText(reply, "Quorvel didn't get an answer about the move.");
      return;
    }
    const moved = reply.moved ?? 0;
    $("summary-title").textContent =
      moved > 0 ? `Moved ${format.plural(moved, "song")} to the Trash.` : "No songs were moved to the Trash.";
    const parts = [];
    if (moved > 0) parts.push(`${format.bytes(reply.bytes ?? 0)} moved to the Trash; emptying the Trash frees the space.`);
    if (reply.gone > 0) parts.push(`${format.plural(reply.gone, "song was", "songs were")} already gone.`);
    const failedList = Array.isArray(reply.failed) ? reply.failed : [];
    if (failedList.length > 0) parts.push(`${format.plural(failedList.length, "song")} stayed where ${failedList.length === 1 ? "it was" : "they were"}:`);
    $("summary-line").textContent = parts.join(" ");
    for (const failure of failedList) {
      const item = document.createElement("li");
      const path = document.createElement("span");
      path.className = "failure-path";
      path.textContent = failure.rel;
      const why = document.createElement("span");
      why.className = "failure-reason";
      why.textContent = failure.error;
      item.append(path, why);
      const hint = failureHints.get(failure.code);
      if (hint) {
        const next = document.createElement("span");
        next.className = "failure-hint";
        next.textContent = hint;
        item.appendChild(next);
      }
      failures.appendChild(item);
    }
  }

  clearSummary() {
    $("trash-summary").hidden = true;
    this.note("");
  }
}
