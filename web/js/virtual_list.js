// A list that keeps only its visible rows in the document, so 100,000 songs scroll like 100.
//
// It scrolls itself (wheel, scrollbar, keys) instead of using an overflowing box: a composited
// scroll layer makes every frame expensive when the web view composites in software.

const lineHeight = 40; // pixels per wheel "line"

export class VirtualList {
  // makeRow() creates a pooled row element; renderRow(element, item, index) fills it.
  constructor(viewport, { rowHeight, makeRow, renderRow }) {
    this.viewport = viewport;
    this.rowHeight = rowHeight;
    this.makeRow = makeRow;
    this.renderRow = renderRow;
    this.items = [];
    this.rows = [];
    this.offset = 0; // pixels scrolled from the top
    this.height = 0; // the viewport's height
    this.scheduled = false;
    this.force = false;

    this.track = document.createElement("div");
    this.track.className = "scroll-track";
    this.thumb = document.createElement("div");
    this.thumb.className = "scroll-thumb";
    this.track.appendChild(this.thumb);
    viewport.appendChild(this.track);

    viewport.addEventListener("wheel", (event) => this.wheel(event), { passive: false });
    this.track.addEventListener("pointerdown", (event) => this.trackDown(event));
    new ResizeObserver(() => this.schedule(true)).observe(viewport);
  }

  setItems(items) {
    this.items = items;
    this.scrollTo(this.offset);
    this.schedule(true);
  }

  // Redraws the visible rows even when their items did not change identity.
  refresh() {
    this.schedule(true);
  }

  get maxOffset() {
    return Math.max(0, this.items.length * this.rowHeight - this.height);
  }

  scrollTo(offset) {
    const clamped = Math.max(0, Math.min(this.maxOffset, Math.round(offset)));
    if (clamped === this.offset) return;
    this.offset = clamped;
    this.schedule();
  }

  scrollBy(pixels) {
    this.scrollTo(this.offset + pixels);
  }

  wheel(event) {
    event.preventDefault();
    let unit = 1;
    if (event.deltaMode === 1) unit = lineHeight;
    else if (event.deltaMode === 2) unit = this.height;
    this.scrollBy(event.deltaY * unit);
  }

  // Dragging the thumb follows the pointer; a press on the track jumps there.
  trackDown(event) {
    event.preventDefault();
    const box = this.track.getBoundingClientRect();
    const thumbHeight = this.thumb.offsetHeight;
    const room = Math.max(1, box.height - thumbHeight);
    const thumbTop = this.thumb.offsetTop;
    const grab = event.target === this.thumb ? event.clientY - box.top - thumbTop : thumbHeight / 2;
    const follow = (clientY) => this.scrollTo(((clientY - box.top - grab) / room) * this.maxOffset);
    if (event.target !== this.thumb) follow(event.clientY);
    this.track.setPointerCapture(event.pointerId);
    const move = (e) => follow(e.clientY);
    const up = () => {
      this.track.removeEventListener("pointermove", move);
      this.track.removeEventListener("pointerup", up);
      this.track.removeEventListener("pointercancel", up);
    };
    this.track.addEventListener("pointermove", move);
    this.track.addEventListener("pointerup", up);
    this.track.addEventListener("pointercancel", up);
  }

  schedule(force = false) {
    this.force ||= force;
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.render();
    });
  }

  render() {
    const force = this.force;
    this.force = false;
    this.height = this.viewport.clientHeight;
    if (this.offset > this.maxOffset) this.offset = this.maxOffset;
    const first = Math.floor(this.offset / this.rowHeight);
    const last = Math.min(this.items.length, Math.ceil((this.offset + this.height) / this.rowHeight));
    const needed = Math.max(0, last - first);
    while (this.rows.length < needed) {
      const row = this.makeRow();
      row.style.height = `${this.rowHeight}px`;
      this.viewport.insertBefore(row, this.track);
      this.rows.push(row);
    }
    // Each row keeps the item it shows while it stays in view, so a scroll only moves rows.
    for (let i = 0; i < this.rows.length; i += 1) {
      const row = this.rows[i];
      const index = first + ((i - first) % this.rows.length + this.rows.length) % this.rows.length;
      if (index >= last) {
        if (!row.hidden) row.hidden = true;
        row.item = undefined;
        row.index = -1;
        continue;
      }
      const item = this.items[index];
      if (row.hidden) row.hidden = false;
      const y = index * this.rowHeight - this.offset;
      if (row.y !== y) {
        row.style.transform = `translateY(${y}px)`;
        row.y = y;
      }
      if (force || row.item !== item || row.index !== index) {
        row.item = item;
        row.index = index;
        this.renderRow(row, item, index);
      }
    }
    this.renderScrollbar();
  }

  renderScrollbar() {
    const total = this.items.length * this.rowHeight;
    const visible = this.height > 0 && total > this.height;
    this.track.hidden = !visible;
    if (!visible) return;
    const thumb = Math.max(28, (this.height * this.height) / total);
    const top = this.maxOffset > 0 ? (this.offset / this.maxOffset) * (this.height - thumb) : 0;
    this.thumb.style.height = `${thumb}px`;
    this.thumb.style.transform = `translateY(${top}px)`;
  }

  // Scrolls just enough to show the row at index.
  reveal(index) {
    const top = index * this.rowHeight;
    const bottom = top + this.rowHeight;
    if (top < this.offset) this.scrollTo(top);
    else if (bottom > this.offset + this.height) this.scrollTo(bottom - this.height);
  }

  // The item index of a row element (or an element inside one), or -1.
  indexOfRow(element) {
    const row = element.closest("[data-row]");
    return row && row.parentElement === this.viewport ? row.index : -1;
  }
}
