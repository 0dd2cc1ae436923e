// Input: the keys, the clicks on the page's buttons and the menu's words, each to the action it
// names.

import * as dialogs from "./dialogs.js";
import { keyTable, matchKey } from "./keys.js";

const $ = (id) => document.getElementById(id);

const foldersActions = new Set(["exportCSV", "exportPlaylist", "trashCut", "focusFeed", "focusPiles", "focusFinish"]);

export class Input {
  constructor(app) {
    this.app = app;
    // What the menu words and the page's buttons ask for, by name.
    this.actions = {
      focusFeed: () => app.show("feed"),
      focusPiles: () => app.show("piles"),
      focusFinish: () => app.show("finish"),
      exportCSV: () => app.finish.exportDecisions(),
      exportPlaylist: () => app.finish.exportPlaylist(),
      trashCut: () => {
        app.show("finish");
        return app.finish.trashCut();
      },
      undo: () => app.answers.undo(),
      help: () => this.toggleHelp(),
      chooseFolder: () => app.chooseFolder(),
      retryFolder: () => app.retryFolder(),
      reload: () => app.state.load(),
      keep: () => app.answers.feedAnswer("Y"),
      cut: () => app.answers.feedAnswer("N"),
      playPause: () => app.playPause(),
      previous: () => app.feed.step(-1),
      next: () => app.feed.step(1),
    };
  }

  menu(action) {
    const app = this.app;
    if (foldersActions.has(action) && !app.folder) {
      app.state.load().then(() => {
        if (app.folder) this.menu(action);
      });
      return;
    }
    this.act(action);
  }

  act(name) {
    return Object.hasOwn(this.actions, name) ? this.actions[name]() : undefined;
  }

  toggleHelp(show = dialogs.helpOpen() === false) {
    if (show) this.app.status.closePopovers();
    dialogs.showHelp(show);
  }

  keyDown(event) {
    const app = this.app;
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
      app.status.closePopovers();
      return;
    }
    const target = event.target;
    if (target instanceof Element && target.closest("input, textarea, select, [contenteditable]")) return;
    if ((event.key === " " || event.key === "Enter") && target instanceof Element && target.closest("button")) return;
    const scope = app.mode === "folder" ? app.view : "none";
    const entry = matchKey(scope, event.key);
    if (!entry) return;
    event.preventDefault();
    entry.run(app);
  }

  clicked(event) {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const popover = target.closest(".popover");
    if (!popover && !target.closest("#settings-button, #skipped-button")) this.app.status.closePopovers();
    const tab = target.closest(".tab");
    if (tab) return this.app.show(tab.dataset.view);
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
  }
}
