// What plays, where it is, and how long each song was heard this session.

import { send, failed, errorText } from "./native.js";

// A jump larger than this between two time reports is a seek, not listening.
const longestStep = 1.5;
// How long reports that disagree with a pause or a resume the page asked for count as sent before
// it: a busy machine can hold them back for more than a second.
const staleMs = 3000;
// How long after a seek the page asked for, reports far from where it went count as sent before it.
const seekStaleMs = 1000;

export class Playback {
  // knownLength(id) is the library's length of a song, 0 when it has none.
  constructor({ onChange, onError, knownLength }) {
    this.id = null; // the song loaded in the player, as far as the page knows
    this.t = 0;
    this.d = 0;
    this.playing = false;
    this.ended = false;
    this.heard = new Map(); // song id → seconds heard
    this.reported = null; // the player's last time report: { id, t, playing }
    this.onChange = onChange;
    this.onError = onError;
    this.knownLength = knownLength;
    this.request = 0;
    this.seeking = null; // { id, to, until }: reports sent before our seek reached the player
    this.expecting = null; // { id, playing, until }: the same for a pause or a resume
  }

  secondsHeard(id) {
    return this.heard.get(id) ?? 0;
  }

  wasHeard(id) {
    return this.heard.has(id);
  }

  isCurrent(id) {
    return id !== null && this.id === id;
  }

  // One length per song: the library's, measured in the audio once analysed; the player's only
  // for a song the library has no length for.
  length(id) {
    const known = this.knownLength(id);
    if (known > 0) return known;
    return this.isCurrent(id) && this.d > 0 ? this.d : 0;
  }

  onTime({ id, t, d, playing }) {
    if (typeof id !== "string" || !Number.isFinite(t)) return;
    this.countHeard(id, t, Boolean(playing));
    if (this.isStale(id, t, Boolean(playing))) return;
    this.id = id;
    this.t = t;
    this.d = Number.isFinite(d) ? d : this.d;
    this.playing = Boolean(playing);
    this.ended = false;
    this.onChange();
  }

  // The time heard comes from every report the player sent, in its order: from a report that says
  // the song plays to the next one, it sounded. A report still on its way when the page paused is
  // stale for the screen but was heard all the same.
  countHeard(id, t, playing) {
    const last = this.reported;
    this.reported = { id, t, playing };
    if (!this.heard.has(id)) this.heard.set(id, 0);
    if (!last || last.id !== id || !last.playing) return;
    const step = t - last.t;
    if (step > 0 && step <= longestStep) this.heard.set(id, this.secondsHeard(id) + step);
  }

  onEnded({ id }) {
    if (id !== this.id) return;
    this.playing = false;
    this.ended = true;
    const length = this.length(id);
    if (length > 0) this.t = length;
    this.onChange();
  }

  // `at` is a fraction of the song's length; without it the native start point applies.
  async play(id, at) {
    const request = ++this.request;
    const args = { id };
    if (Number.isFinite(at)) args.at = at;
    this.id = id;
    this.t = 0;
    this.d = 0;
    this.playing = false;
    this.ended = false;
    this.seeking = null;
    this.expecting = null;
    this.onChange();
    const reply = await send("play", args);
    if (request !== this.request) return;
    if (failed(reply)) {
      if (this.id === id) this.playing = false;
      this.onError(id, errorText(reply, "This song couldn't be played."));
      this.onChange();
    }
  }

  async pause() {
    this.request += 1;
    this.playing = false;
    this.expect(false);
    this.onChange();
    await send("pause");
  }

  // Resumes the loaded song; plays `id` afresh when the player has nothing loaded.
  async toggle(id) {
    if (this.isCurrent(id) && this.playing) return this.pause();
    if (this.isCurrent(id) && !this.ended) {
      const request = ++this.request;
      this.playing = true;
      this.expect(true);
      this.onChange();
      const reply = await send("resume");
      if ((reply && reply.playing === true) || request !== this.request) return undefined;
    }
    return this.play(id);
  }

  expect(playing) {
    this.expecting = { id: this.id, playing, until: performance.now() + staleMs };
  }

  // A report still on its way when the page asked for a pause, a resume or a seek would undo it
  // on screen, and the next key would act on what is no longer so.
  isStale(id, t, playing) {
    const expecting = this.expecting;
    if (expecting) {
      if (expecting.id !== id || performance.now() > expecting.until || expecting.playing === playing) {
        this.expecting = null;
      } else {
        return true;
      }
    }
    const seeking = this.seeking;
    if (!seeking) return false;
    if (seeking.id !== id || performance.now() > seeking.until || Math.abs(t - seeking.to) <= longestStep) {
      this.seeking = null;
      return false;
    }
    return true;
  }

  seekBy(id, seconds) {
    if (!this.isCurrent(id) || this.ended) return;
    const length = this.length(id);
    const end = length > 0 ? length : Infinity;
    this.seekToSeconds(id, Math.min(end, Math.max(0, this.t + seconds)));
  }

  seekTo(id, fraction) {
    const length = this.length(id);
    if (this.isCurrent(id) && length > 0 && !this.ended) {
      this.seekToSeconds(id, fraction * length);
    } else {
      this.play(id, fraction);
    }
  }

  seekToSeconds(id, to) {
    this.t = to;
    this.seeking = { id, to, until: performance.now() + seekStaleMs };
    this.onChange();
    send("seek", { to });
  }

  // Pauses the loaded song and lets go of it: its folder or its file is gone.
  stop() {
    if (this.id === null) return;
    send("pause");
    this.forget();
  }

  // A new folder: nothing is loaded any more.
  forget() {
    this.request += 1;
    this.seeking = null;
    this.expecting = null;
    this.id = null;
    this.t = 0;
    this.d = 0;
    this.playing = false;
    this.ended = false;
    this.onChange();
  }
}
