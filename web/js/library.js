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

// Where the song with this song's id stands in a list in library order, or -1. The list may hold
// an older object for the id: it has the same path, so it sorts the same.
function locate(list, song) {
  let lo = 0;
  let hi = list.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const order = compareSongs(list[mid], song);
    if (order < 0) lo = mid + 1;
    else if (order > 0) hi = mid - 1;
    else {
      for (let i = mid; i >= 0 && compareSongs(list[i], song) === 0; i -= 1) if (list[i].id === song.id) return i;
      for (let i = mid + 1; i < list.length && compareSongs(list[i], song) === 0; i += 1) {
        if (list[i].id === song.id) return i;
      }
      break;
    }
  }
  // Only reached when the list is not in the order this page knows; the answer must still be right.
  return list.findIndex((other) => other.id === song.id);
}

// After every song that sorts before or with it, so equal keys keep their arrival order.
function insertionPoint(list, song, lo = 0) {
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compareSongs(list[mid], song) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The songs in library order; a batch comes in that order as a rule, which costs one look.
function inOrder(songs) {
  for (let i = 1; i < songs.length; i += 1) {
    if (compareSongs(songs[i - 1], songs[i]) > 0) return songs.sort(compareSongs);
  }
  return songs;
}

// Puts songs (in library order themselves) into a list in library order: songs that all come after
// it are added at its end, a few are spliced in, many merged in one copy.
function insertSorted(list, fresh) {
  if (fresh.length === 0) return list;
  if (list.length === 0 || compareSongs(list[list.length - 1], fresh[0]) <= 0) {
    for (const song of fresh) list.push(song);
    return list;
  }
  if (fresh.length <= 64) {
    const at = fresh.map((song) => insertionPoint(list, song));
    for (let i = fresh.length - 1; i >= 0; i -= 1) list.splice(at[i], 0, fresh[i]);
    return list;
  }
  const merged = [];
  let from = 0;
  for (const song of fresh) {
    const at = insertionPoint(list, song, from);
    for (let i = from; i < at; i += 1) merged.push(list[i]);
    merged.push(song);
    from = at;
  }
  for (let i = from; i < list.length; i += 1) merged.push(list[i]);
  return merged;
}

// A song as the page keeps it: the fields it reads and no others, its repeated texts (artist, genre,
// extension) one string each across the library. Objects of one shape with their fields in place
// take a third less memory than the records as read, and a library let go leaves that much less to
// collect.
class Song {
  constructor(record, shared) {
    this.id = record.id;
    this.rel = record.rel;
    this.title = record.title;
    this.artist = shared(record.artist);
    this.genre = shared(record.genre);
    this.bpm = record.bpm;
    this.bpmDetected = record.bpmDetected;
    this.length = record.length;
    this.size = record.size;
    this.mtime = record.mtime; // with the size, which file a waveform was asked for
    this.ext = shared(record.ext);
    this.analyzed = record.analyzed;
    this.loud = record.loud;
    this.kbps = record.kbps;
    this.lossless = record.lossless;
    this.bits = record.bits;
    this.hz = record.hz;
  }
}

const songFields = Object.keys(new Song({}, (text) => text));

function sameSong(a, b) {
  for (const field of songFields) if (a[field] !== b[field]) return false;
  return true;
}

export class Library {
  constructor() {
    this.songs = [];
    this.byId = new Map();
    this.answers = new Map();
    this.counts = { Y: 0, N: 0 };
    this.piles = null; // { Y: [...], N: [...] } in library order, built when first asked for
    // Bumped when songs come or go or an answer changes (the piles' membership), and when any
    // song changes at all: views rebuild on the first and only redraw on the second.
    this.membership = 0;
    this.changes = 0;
    // The native side's name for the list of songs the page holds, while it holds that list as the
    // last state brought it: no song has come or gone since.
    this.listVersion = null;
    this.texts = new Map(); // one string for each repeated text
    this.shared = (text) => {
      if (typeof text !== "string") return text;
      const held = this.texts.get(text);
      if (held !== undefined) return held;
      this.texts.set(text, text);
      return text;
    };
  }

  // A song record as read, as the page keeps it: the song already held when it is the same (told
  // before anything is made of the record).
  adopt(record) {
    const before = this.byId.get(record.id);
    if (before && sameSong(before, record)) return before;
    return record instanceof Song ? record : new Song(record, this.shared);
  }

  // Counts as it goes: a second walk over a large library's answers would cost as much again.
  // A song that comes again unchanged keeps the object already held, and the copy just read is
  // let go: a state of a large library read again leaves one library to collect, not two. The list
  // held itself (a state of the list the page holds) keeps everything as it is.
  reset(songs, answers, listVersion = null) {
    if (songs !== this.songs) {
      this.texts = new Map();
      const byId = new Map();
      for (let i = 0; i < songs.length; i += 1) {
        songs[i] = this.adopt(songs[i]);
        byId.set(songs[i].id, songs[i]);
      }
      this.byId = byId;
      this.songs = songs;
    }
    this.listVersion = Number.isSafeInteger(listVersion) ? listVersion : null;
    this.answers = new Map();
    this.counts = { Y: 0, N: 0 };
    for (const id in answers ?? {}) {
      const answer = answers[id];
      if (answer !== "Y" && answer !== "N") continue;
      this.answers.set(id, answer);
      if (this.byId.has(id)) this.counts[answer] += 1;
    }
    this.piles = null;
    this.touch(true);
  }

  // Whether the songs held are the list the native side calls by this version.
  holdsList(version) {
    return this.listVersion !== null && version === this.listVersion;
  }

  touch(membership) {
    if (membership) this.membership += 1;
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
    const song = this.byId.get(id);
    if (before && song) {
      this.counts[before] -= 1;
      this.leavePile(before, song);
    }
    if (answer) {
      this.answers.set(id, answer);
      if (song) {
        this.counts[answer] += 1;
        if (this.piles) this.piles[answer] = insertSorted(this.piles[answer], [song]);
      }
    } else {
      this.answers.delete(id);
    }
    this.touch(true);
    return before;
  }

  leavePile(answer, song) {
    if (!this.piles) return;
    const pile = this.piles[answer];
    const at = locate(pile, song);
    if (at >= 0) pile.splice(at, 1);
  }

  // Index of a song in library order, or -1.
  indexOf(id) {
    const song = this.byId.get(id);
    return song ? locate(this.songs, song) : -1;
  }

  // New songs go to their place in library order; known ones are replaced where they stand.
  // Returns the ids whose song changed or arrived.
  merge(batch) {
    const fresh = new Map(); // a batch naming a new song twice keeps its latest version
    const touched = [];
    for (const record of batch) {
      if (!record || typeof record.id !== "string" || typeof record.rel !== "string") continue;
      const song = this.adopt(record);
      touched.push(song.id);
      if (this.byId.has(song.id)) {
        const at = this.indexOf(song.id);
        this.byId.set(song.id, song);
        if (at >= 0) this.songs[at] = song;
      } else {
        fresh.set(song.id, song);
      }
    }
    if (fresh.size > 0) this.insert(inOrder([...fresh.values()]));
    if (touched.length > 0) {
      this.listVersion = null;
      this.touch(fresh.size > 0);
    }
    return touched;
  }

  insert(fresh) {
    const answered = { Y: [], N: [] };
    for (const song of fresh) {
      this.byId.set(song.id, song);
      const answer = this.answers.get(song.id);
      if (answer) {
        this.counts[answer] += 1;
        answered[answer].push(song);
      }
    }
    this.songs = insertSorted(this.songs, fresh);
    if (this.piles) {
      for (const answer of ["Y", "N"]) this.piles[answer] = insertSorted(this.piles[answer], answered[answer]);
    }
  }

  // Drops songs; returns the ids that were here.
  remove(ids) {
    const gone = new Set();
    for (const id of ids) {
      const song = this.byId.get(id);
      if (!song) continue;
      gone.add(id);
      this.byId.delete(id);
      const answer = this.answers.get(id);
      if (answer) this.counts[answer] -= 1;
    }
    if (gone.size === 0) return [];
    this.listVersion = null;
    const stays = (song) => !gone.has(song.id);
    this.songs = this.songs.filter(stays);
    if (this.piles) this.piles = { Y: this.piles.Y.filter(stays), N: this.piles.N.filter(stays) };
    this.touch(true);
    return [...gone];
  }

  // The first song without an answer at or after index `from` going in `step` (+1 or -1).
  findUnanswered(from, step = 1) {
    for (let i = from; i >= 0 && i < this.songs.length; i += step) {
      if (!this.answers.has(this.songs[i].id)) return i;
    }
    return -1;
  }

  // Songs with this answer, in library order. The list is kept up to date in place; it may hold
  // an older object for a song that changed since (look the song up by id to draw it).
  pile(answer) {
    if (!this.piles) {
      this.piles = { Y: [], N: [] };
      for (const song of this.songs) {
        const a = this.answers.get(song.id);
        if (a) this.piles[a].push(song);
      }
    }
    return this.piles[answer];
  }

  // Where a song stands in its pile, or -1.
  pileIndex(answer, id) {
    const song = this.byId.get(id);
    return song && this.answer(id) === answer ? locate(this.pile(answer), song) : -1;
  }

  bytesOf(answer) {
    const key = `${answer}:${this.membership}`;
    if (this.bytesKey === key) return this.bytes;
    let total = 0;
    for (const song of this.pile(answer)) {
      const size = this.byId.get(song.id)?.size;
      if (Number.isFinite(size)) total += size;
    }
    this.bytesKey = key;
    this.bytes = total;
    return total;
  }
}
