// The songs of the open folder in library order, with the answers given to them.
//
// Library order is the relative path in plain text order: NFC, then code points. JavaScript
// compares UTF-16 code units, which puts characters above U+FFFF before U+E000–U+FFFF, so each
// unit is shifted to make surrogates sort last, as their code points do.

function orderUnit(c) {
  if (c >= 0xe000) return c - 0x800;
  if (c >= 0xd800) return c + 0x2000;
  return c;
}

export function compareText(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x !== y) return orderUnit(x) - orderUnit(y);
  }
  return a.length - b.length;
}

const sortKeys = new WeakMap();

function sortKey(song) {
  let key = sortKeys.get(song);
  if (key === undefined) {
    key = song.rel.normalize("NFC");
    sortKeys.set(song, key);
  }
  return key;
}

export function compareSongs(a, b) {
  return compareText(sortKey(a), sortKey(b));
}

export class Library {
  constructor() {
    this.songs = [];
    this.byId = new Map();
    this.answers = new Map();
    this.counts = { Y: 0, N: 0 };
    this.changes = 0; // bumped by every change, so views know when to rebuild
  }

  reset(songs, answers) {
    this.songs = songs;
    this.byId = new Map();
    for (const song of songs) this.byId.set(song.id, song);
    this.answers = new Map(Object.entries(answers ?? {}).filter(([, v]) => v === "Y" || v === "N"));
    this.recount();
  }

  recount() {
    this.counts = { Y: 0, N: 0 };
    for (const [id, answer] of this.answers) {
      if (this.byId.has(id)) this.counts[answer] += 1;
    }
    this.changes += 1;
  }

  get size() {
    return this.songs.length;
  }

  get unanswered() {
    return this.songs.length - this.counts.Y - this.counts.N;
  }

  song(id) {
    return this.byId.get(id);
  }

  answer(id) {
    return this.answers.get(id) ?? null;
  }

  // Sets ("Y", "N") or clears (null) an answer; returns the one it had.
  setAnswer(id, answer) {
    const before = this.answer(id);
    if (before === answer) return before;
    const present = this.byId.has(id);
    if (before && present) this.counts[before] -= 1;
    if (answer) {
      this.answers.set(id, answer);
      if (present) this.counts[answer] += 1;
    } else {
      this.answers.delete(id);
    }
    this.changes += 1;
    return before;
  }

  // Index of a song in library order, or -1.
  indexOf(id) {
    const song = this.byId.get(id);
    if (!song) return -1;
    let lo = 0;
    let hi = this.songs.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const candidate = this.songs[mid];
      if (candidate === song) return mid;
      const order = compareSongs(candidate, song);
      if (order < 0) lo = mid + 1;
      else if (order > 0) hi = mid - 1;
      else return this.scanNear(mid, song);
    }
    return this.songs.indexOf(song);
  }

  // Songs with equal keys (never two with one path, but the native order is the judge).
  scanNear(mid, song) {
    for (let i = mid; i >= 0 && compareSongs(this.songs[i], song) === 0; i -= 1) if (this.songs[i] === song) return i;
    for (let i = mid + 1; i < this.songs.length && compareSongs(this.songs[i], song) === 0; i += 1) {
      if (this.songs[i] === song) return i;
    }
    return this.songs.indexOf(song);
  }

  // New songs go to their place in library order; known ones are replaced where they stand.
  // Returns the ids whose song changed or arrived.
  merge(batch) {
    const fresh = new Map(); // a batch naming a new song twice keeps its latest version
    const touched = [];
    for (const song of batch) {
      if (!song || typeof song.id !== "string" || typeof song.rel !== "string") continue;
      touched.push(song.id);
      if (this.byId.has(song.id)) {
        const at = this.indexOf(song.id);
        this.byId.set(song.id, song);
        if (at >= 0) this.songs[at] = song;
      } else {
        fresh.set(song.id, song);
      }
    }
    if (fresh.size > 0) this.insert([...fresh.values()]);
    if (touched.length > 0) this.changes += 1;
    return touched;
  }

  insert(fresh) {
    fresh.sort(compareSongs);
    for (const song of fresh) {
      this.byId.set(song.id, song);
      const answer = this.answers.get(song.id);
      if (answer) this.counts[answer] += 1;
    }
    // One binary search per new song, then one copy of the list in slices.
    const merged = [];
    let from = 0;
    for (const song of fresh) {
      const at = this.insertionPoint(song, from);
      for (let i = from; i < at; i += 1) merged.push(this.songs[i]);
      merged.push(song);
      from = at;
    }
    for (let i = from; i < this.songs.length; i += 1) merged.push(this.songs[i]);
    this.songs = merged;
  }

  // After every song that sorts before or with it, so equal keys keep their arrival order.
  insertionPoint(song, lo = 0) {
    let hi = this.songs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compareSongs(this.songs[mid], song) <= 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Drops songs; returns the ids that were here.
  remove(ids) {
    const gone = new Set();
    for (const id of ids) {
      const song = this.byId.get(id);
      if (!song) continue;
      gone.add(song);
      this.byId.delete(id);
      const answer = this.answers.get(id);
      if (answer) this.counts[answer] -= 1;
    }
    if (gone.size === 0) return [];
    this.songs = this.songs.filter((song) => !gone.has(song));
    this.changes += 1;
    return [...gone].map((song) => song.id);
  }

  // The first song without an answer at or after index `from` going in `step` (+1 or -1).
  findUnanswered(from, step = 1) {
    for (let i = from; i >= 0 && i < this.songs.length; i += step) {
      if (!this.answers.has(this.songs[i].id)) return i;
    }
    return -1;
  }

  // Songs with this answer, in library order.
  pile(answer) {
    return this.songs.filter((song) => this.answers.get(song.id) === answer);
  }

  bytesOf(answer) {
    let total = 0;
    for (const [id, a] of this.answers) {
      if (a !== answer) continue;
      const song = this.byId.get(id);
      if (song && Number.isFinite(song.size)) total += song.size;
    }
    return total;
  }
}
