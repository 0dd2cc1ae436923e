// Piles: the kept and the cut songs, where an answer can be changed or cleared and a song played.

import * as format from "./format.js";
import { oneLine } from "./dom.js";
import { VirtualList } from "./virtual_list.js";

const rowHeight = 44;

function makeRow() {
  const row = document.createElement("div");
  row.className = "row";
  row.dataset.row = "";
  row.innerHTML =
    '<button type="button" class="row-play" data-action="play" title="Play or pause"><span class="icon"></span></button>' +
    '<span class="row-text"><span class="row-title" dir="auto"></span><span class="row-artist" dir="auto"></span></span>' +
    '<span class="row-length"></span>' +
    '<button type="button" class="row-button" data-action="move"></button>' +
    '<button type="button" class="row-button" data-action="clear" title="Clear the answer; the song goes back to the feed (Backspace)">Clear</button>';
  return row;
}

class Pile {
  constructor(app, element, answer) {
    this.app = app;
    this.element = element;
    this.answer = answer;
    this.items = [];
    this.selected = 0;
    this.selectedId = null; // the selection follows its song while the pile changes around it
    this.count = element.querySelector(".pile-count");
    this.empty = element.querySelector(".pile-empty");
    const other = answer === "Y" ? "Cut" : "Keep";
    this.list = new VirtualList(element.querySelector(".pile-list"), {
      rowHeight,
      makeRow: () => {
        const row = makeRow();
        const move = row.querySelector('[data-action="move"]');
        move.textContent = other;
        move.title = answer === "Y" ? "Cut this song instead (X)" : "Keep this song instead (K)";
        return row;
      },
      renderRow: (row, song, index) => this.renderRow(row, song, index),
    });
    element.querySelector(".pile-list").addEventListener("click", (event) => this.clicked(event));
  }

  // Pile lists keep the song objects of their last rebuild; a song changed since is drawn as it is now.
  renderRow(row, listed, index) {
    const song = this.app.library.song(listed.id) ?? listed;
    oneLine(row.querySelector(".row-title"), song.title || song.rel);
    oneLine(row.querySelector(".row-artist"), song.artist);
    row.querySelector(".row-length").textContent = song.length > 0 ? format.clock(song.length) : "";
    row.title = song.rel;
    const playback = this.app.playback;
    const playing = playback.isCurrent(song.id) && playback.playing;
    row.classList.toggle("playing", playing);
    row.classList.toggle("loaded", playback.isCurrent(song.id));
    row.classList.toggle("selected", index === this.selected && this.app.piles.active === this);
  }

  // Items are the library's pile itself, changed in place between calls.
  setItems(items) {
    this.items = items;
    const kept = this.selectedId ? this.app.library.pileIndex(this.answer, this.selectedId) : -1;
    if (kept >= 0) this.selected = kept;
    this.selected = Math.max(0, Math.min(this.selected, items.length - 1));
    this.selectedId = items[this.selected]?.id ?? null;
    this.count.textContent = format.count(items.length);
    this.empty.hidden = items.length > 0;
    this.list.setItems(items);
  }

  clicked(event) {
    const index = this.list.indexOfRow(event.target);
    if (index < 0) return;
    const song = this.items[index];
    if (!song) return;
    this.app.piles.select(this, index);
    const action = event.target.closest("[data-action]")?.dataset.action;
    if (action === "play") this.app.playback.toggle(song.id);
    else if (action === "move") this.app.answers.answer(song.id, this.answer === "Y" ? "N" : "Y");
    else if (action === "clear") this.app.answers.answer(song.id, null);
  }

  get selectedSong() {
    return this.items[this.selected];
  }
}

export class Piles {
  constructor(app) {
    this.app = app;
    this.keep = new Pile(app, document.getElementById("pile-keep"), "Y");
    this.cut = new Pile(app, document.getElementById("pile-cut"), "N");
    this.active = this.keep;
    this.built = -1; // the library membership the lists were built from
    this.drawn = -1; // the library change the rows were drawn from
    this.playingKey = "";
  }

  // Rebuilt only while shown, and only when the library or its answers changed.
  render() {
    const library = this.app.library;
    const total = library.counts.Y + library.counts.N;
    document.getElementById("tab-piles-count").textContent = total > 0 ? format.count(total) : "";
    if (!this.app.isShowing("piles")) return;
    if (this.built === library.membership) {
      if (this.drawn !== library.changes) {
        this.drawn = library.changes;
        this.keep.list.refresh();
        this.cut.list.refresh();
      }
      return;
    }
    this.built = library.membership;
    this.drawn = library.changes;
    this.keep.setItems(library.pile("Y"));
    this.cut.setItems(library.pile("N"));
    if (this.active.items.length === 0) {
      const other = this.active === this.keep ? this.cut : this.keep;
      if (other.items.length > 0) this.active = other;
    }
  }

  playbackChanged() {
    const playback = this.app.playback;
    const key = `${playback.id}:${playback.playing}`;
    if (key === this.playingKey || !this.app.isShowing("piles")) return;
    this.playingKey = key;
    this.keep.list.refresh();
    this.cut.list.refresh();
  }

  select(pile, index) {
    const before = this.active;
    this.active = pile;
    pile.selected = Math.max(0, Math.min(index, pile.items.length - 1));
    pile.selectedId = pile.items[pile.selected]?.id ?? null;
    pile.list.reveal(pile.selected);
    pile.list.refresh();
    if (before !== pile) before.list.refresh();
  }

  move(step) {
    this.select(this.active, this.active.selected + step);
  }

  switchPile() {
    const other = this.active === this.keep ? this.cut : this.keep;
    if (other.items.length > 0 || this.active.items.length === 0) this.select(other, other.selected);
  }

  setSelected(answer) {
    const song = this.active.selectedSong;
    if (song) this.app.answers.answer(song.id, answer);
  }

  playSelected() {
    const song = this.active.selectedSong;
    if (song) this.app.playback.toggle(song.id);
  }
}
