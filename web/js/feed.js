// The feed: one song at a time, the next one without an answer in library order.

import * as format from "./format.js";
import { send } from "./native.js";
import { oneLine, setHidden, setText } from "./dom.js";
import { WaveView, decodeWave } from "./waveform.js";

const wavesAhead = 24; // waveforms fetched ahead of the listener (one "waves" request holds 60)
const analysisAhead = 64; // songs the analysis is asked to do first

const $ = (id) => document.getElementById(id);

export class Feed {
  constructor(app) {
    this.app = app;
    this.currentId = null;
    this.lastIndex = 0; // where the current song stood, for when it goes away
    this.waves = new Map(); // song id → { song, wave }
    this.fetching = new Set();
    this.prioritized = "";
    this.drawnSong = null;
    this.error = null; // { id, text }
    // Until the user takes up a song (plays, pauses or seeks it, answers, or moves), the feed shows
    // the first song without an answer in library order, also as the scan brings earlier ones.
    this.takenUp = false;
    this.view = new WaveView($("feed-wave"), (fraction) => this.seekTo(fraction));
    // A window nobody can see (a background run) starts no song; it starts once the window shows.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && this.app.isShowing("feed")) this.autoplay();
    });
  }

  get current() {
    return this.currentId ? this.app.library.song(this.currentId) : undefined;
  }

  // The current song must exist and have no answer; otherwise the next one that does takes its place.
  // Returns whether the current song changed.
  settle() {
    const library = this.app.library;
    let index;
    if (!this.takenUp) index = library.findUnanswered(0, 1);
    else {
      index = this.currentId ? library.indexOf(this.currentId) : -1;
      if (index < 0 || library.answer(this.currentId) !== null) {
        const from = index >= 0 ? index : Math.min(this.lastIndex, library.size);
        index = library.findUnanswered(from, 1);
        if (index < 0) index = library.findUnanswered(0, 1);
      }
    }
    const id = index >= 0 ? library.songs[index].id : null;
    const moved = id !== this.currentId;
    this.currentId = id;
    if (index >= 0) this.lastIndex = index;
    return moved;
  }

  // The user did something with the current song: the feed stays with it.
  takeUp() {
    this.takenUp = true;
  }

  // Shows a given song (undo brings one back).
  goTo(id) {
    if (!this.app.library.song(id)) return;
    this.takeUp();
    this.currentId = id;
    this.lastIndex = this.app.library.indexOf(id);
    this.arrived();
  }

  // ↑ and ↓: the neighbouring song without an answer, leaving this one unanswered.
  step(direction) {
    const library = this.app.library;
    const index = this.currentId ? library.indexOf(this.currentId) : -1;
    if (index < 0) return;
    const next = library.findUnanswered(index + direction, direction);
    if (next < 0) {
      this.app.toast(direction > 0 ? "This is the last song without an answer." : "This is the first song without an answer.");
      return;
    }
    this.takeUp();
    this.currentId = library.songs[next].id;
    this.lastIndex = next;
    this.arrived();
  }

  // After an answer the feed moves on by itself.
  answered() {
    this.takeUp();
    this.settle();
    this.arrived();
  }

  // A new song is in front of the listener.
  arrived() {
    this.render();
    if (!this.app.isShowing("feed")) return;
    this.autoplay();
  }

  autoplay() {
    const playback = this.app.playback;
    const id = this.currentId;
    if (!id) return;
    if (this.app.settings.autoplay) {
      if (!playback.isCurrent(id) && document.visibilityState !== "hidden") playback.play(id);
    } else if (playback.playing && !playback.isCurrent(id)) {
      playback.pause();
    }
  }

  // Called when the feed view is shown.
  shown() {
    this.settle();
    this.render();
    this.autoplay();
  }

  // Songs changed, arrived or left. A song that comes up this way plays as any other does: the
  // first songs of a new folder arrive while the feed already shows.
  libraryChanged() {
    if (this.settle()) this.arrived();
    else this.render();
  }

  render() {
    const library = this.app.library;
    const song = this.current;
    setText($("tab-feed-count"), library.size > 0 ? format.count(library.unanswered) : "");
    if (!song) {
      this.drawnSong = null;
      setHidden($("feed-card"), true);
      this.renderEmpty();
      return;
    }
    setHidden($("feed-empty"), true);
    setHidden($("feed-card"), false);
    if (this.drawnSong !== song) {
      if (this.drawnSong?.id !== song.id) this.error = null;
      this.drawnSong = song;
      oneLine($("feed-title"), song.title || song.rel);
      oneLine($("feed-artist"), format.byline(song));
      $("feed-artist").classList.toggle("muted", !song.artist);
      this.fact("fact-genre", song.genre);
      this.fact("fact-tempo", format.tempo(song));
      this.fact("fact-length", song.length > 0 ? format.clock(song.length) : "");
      this.fact("fact-quality", format.quality(song));
      this.fact("fact-loudness", format.loudness(song));
      oneLine($("feed-path"), song.rel);
    }
    this.renderWave(song);
    this.renderTime();
    const error = $("feed-error");
    setHidden(error, !(this.error && this.error.id === song.id));
    if (!error.hidden) setText(error, this.error.text);
    this.fetchAhead();
  }

  fact(id, text) {
    const element = $(id);
    element.textContent = text || "—";
    element.title = text || "";
    element.classList.toggle("muted", !text);
  }

  renderEmpty() {
    const library = this.app.library;
    const progress = this.app.status.progress;
    const scanning = progress && (progress.phase === "scanning" || progress.phase === "idle");
    let title;
    let text;
    let finish = false;
    if (library.size === 0) {
      title = scanning ? "Looking for songs…" : "No songs here yet.";
      text = scanning
        ? "Songs show up here as soon as they are found."
        : "This folder has no audio files Quorvel can play. Choose another folder from the File menu.";
    } else {
      title = "Every song has an answer.";
      text = `You kept ${format.plural(library.counts.Y, "song")} and cut ${format.count(library.counts.N)}.`;
      finish = true;
    }
    $("feed-empty-title").textContent = title;
    $("feed-empty-text").textContent = text;
    $("feed-empty-finish").hidden = !finish;
    $("feed-empty").hidden = false;
  }

  renderWave(song) {
    const cached = this.waves.get(song.id);
    const fresh = cached && cached.song === song;
    this.view.setWave(fresh ? cached.wave : null);
    const note = $("feed-wave-note");
    let text = "";
    if (!fresh) text = song.analyzed ? "" : "Analysing…";
    else if (!cached.wave) text = song.analyzed ? "No waveform for this song." : "Analysing…";
    note.textContent = text;
    note.hidden = text === "";
  }

  // Position and the play button follow the time reports.
  renderTime() {
    const song = this.current;
    if (!song) return;
    const playback = this.app.playback;
    const mine = playback.isCurrent(song.id);
    const length = playback.length(song.id);
    const t = mine ? playback.t : 0;
    setText($("feed-time"), format.clock(t));
    setText($("feed-duration"), format.clock(length));
    // The mark moves with the time shown, once a second: each move makes the web view draw a frame.
    const shown = playback.ended ? t : Math.floor(t);
    this.view.setPosition(length > 0 ? shown / length : 0);
    const play = $("feed-play");
    const playing = mine && playback.playing;
    setText(play, playing ? "Pause" : "Play");
    play.classList.toggle("playing", playing);
  }

  playError(id, text) {
    this.error = { id, text };
    if (id === this.currentId) this.render();
  }

  forgetError() {
    this.error = null;
  }

  seekTo(fraction) {
    if (!this.currentId) return;
    this.takeUp();
    this.app.playback.seekTo(this.currentId, fraction);
  }

  seekBy(seconds) {
    if (!this.currentId) return;
    this.takeUp();
    this.app.playback.seekBy(this.currentId, seconds);
  }

  playPause() {
    if (!this.currentId) return;
    this.takeUp();
    this.app.playback.toggle(this.currentId);
  }

  // The songs after the current one without an answer, up to `limit`.
  upcoming(limit) {
    const library = this.app.library;
    const ids = [];
    let index = this.currentId ? library.indexOf(this.currentId) : 0;
    while (index >= 0 && ids.length < limit) {
      index = library.findUnanswered(index, 1);
      if (index < 0) break;
      ids.push(library.songs[index].id);
      index += 1;
    }
    return ids;
  }

  fetchAhead() {
    const library = this.app.library;
    const ahead = this.upcoming(Math.max(wavesAhead, analysisAhead));
    const wanted = ahead.slice(0, wavesAhead).filter((id) => {
      const song = library.song(id);
      const cached = this.waves.get(id);
      return song && song.analyzed && !(cached && cached.song === song) && !this.fetching.has(id);
    });
    if (wanted.length > 0) this.fetchWaves(wanted.slice(0, 60));
    const waiting = ahead.filter((id) => !library.song(id)?.analyzed);
    const key = waiting.join(",");
    if (key !== this.prioritized) {
      this.prioritized = key;
      send("prioritize", { ids: waiting });
    }
  }

  async fetchWaves(ids) {
    const songs = new Map(ids.map((id) => [id, this.app.library.song(id)]));
    for (const id of ids) this.fetching.add(id);
    const reply = await send("waves", { ids });
    for (const id of ids) this.fetching.delete(id);
    if (!reply || typeof reply !== "object" || reply.ok === false) return;
    for (const id of ids) {
      if (!(id in reply)) continue;
      // Kept against the song version it was asked for: a newer analysis asks again.
      this.waves.set(id, { song: songs.get(id), wave: decodeWave(reply[id]) });
    }
    if (this.waves.size > 2000) this.trimWaves();
    const song = this.current;
    if (song && ids.includes(song.id)) this.renderWave(song);
  }

  trimWaves() {
    const keep = new Set(this.upcoming(wavesAhead));
    for (const id of this.waves.keys()) if (!keep.has(id)) this.waves.delete(id);
  }

  // A new folder: nothing from the old one applies.
  reset() {
    this.currentId = null;
    this.lastIndex = 0;
    this.waves.clear();
    this.prioritized = "";
    this.drawnSong = null;
    this.error = null;
    this.takenUp = false;
  }
}
