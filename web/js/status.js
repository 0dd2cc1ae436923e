// Status: the progress of the scan and the analysis, the items that couldn't be read, and the
// popovers (settings, skipped items) that open from the top and the bottom bars.

import * as format from "./format.js";
import { send, failed, errorText } from "./native.js";

const $ = (id) => document.getElementById(id);

// The library writes each byte of a name that is not UTF-8 as U+FFFD; every other item it skips is
// one it may not open or a link that leads nowhere.
function skippedReason(path) {
  return path.includes("\uFFFD")
    ? "Its name isn't UTF-8 text, so Quorvel can't open it. Rename it to read it."
    : "Quorvel isn't allowed to open it, or it is a link that leads nowhere.";
}

export class Status {
  constructor(app) {
    this.app = app;
    this.progress = null;
  }

  progressChanged(progress) {
    const app = this.app;
    const wasMissing = this.progress?.folderMissing === true;
    this.progress = progress;
    if (app.folder && progress.folderMissing === true && app.mode === "folder") {
      // The state says whether the folder is gone or only can't be read.
      app.state.load();
      return;
    } else if (app.folder && wasMissing && progress.folderMissing === false && app.mode === "missing") {
      app.state.load();
      return;
    }
    this.render();
    if (app.library.size === 0 && app.isShowing("feed")) app.feed.render();
  }

  render() {
    const progress = this.app.mode === "folder" ? this.progress : null;
    const bar = $("progress");
    const fill = $("progress-fill");
    let text = "";
    bar.classList.remove("scanning", "analyzing");
    if (progress) {
      // The songs counted are the ones the page holds, as the Feed counts them: a report can run
      // ahead of the songs it counts, or stay behind the ones that came after it.
      const songs = this.app.library.size;
      const analyzed = Math.min(progress.analyzed ?? 0, songs);
      if (progress.phase === "scanning") {
        bar.classList.add("scanning");
        text = `Looking for songs… ${format.count(songs)} found`;
      } else if (progress.phase === "analyzing") {
        bar.classList.add("analyzing");
        fill.style.width = `${songs > 0 ? (100 * analyzed) / songs : 0}%`;
        text = `Analysing ${format.count(analyzed)} of ${format.plural(songs, "song")}`;
      } else if (songs > 0) {
        text = format.plural(songs, "song");
      }
    }
    $("status-text").textContent = text;
    const skipped = progress?.skipped ?? 0;
    const button = $("skipped-button");
    button.hidden = skipped === 0;
    button.textContent = `${format.count(skipped)} couldn't be read`;
    if (skipped === 0) $("skipped-popover").hidden = true;
  }

  applySettings(settings) {
    const app = this.app;
    if (Number.isFinite(settings.startAt)) app.settings.startAt = settings.startAt;
    if (typeof settings.autoplay === "boolean") app.settings.autoplay = settings.autoplay;
    const percent = Math.round(app.settings.startAt * 100);
    $("start-at").value = String(percent);
    $("start-at-value").textContent = format.percent(percent);
    $("autoplay").checked = app.settings.autoplay;
  }

  async changeSetting(key, value) {
    const reply = await send("setting", { key, value });
    if (failed(reply)) {
      this.app.toast(errorText(reply));
      return;
    }
    this.app.settings[key] = key === "startAt" ? Math.min(0.95, Math.max(0, value)) : value;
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

  wire() {
    $("settings-button").addEventListener("click", (event) => this.togglePopover("settings-popover", event.currentTarget));
    $("skipped-button").addEventListener("click", (event) => {
      this.fillSkipped();
      this.togglePopover("skipped-popover", event.currentTarget);
    });
    $("start-at").addEventListener("input", () => {
      $("start-at-value").textContent = format.percent($("start-at").value);
    });
    $("start-at").addEventListener("change", () => this.changeSetting("startAt", Number($("start-at").value) / 100));
    $("autoplay").addEventListener("change", () => this.changeSetting("autoplay", $("autoplay").checked));
  }
}
