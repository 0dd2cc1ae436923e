// The 400-point overview: three bytes per point (low, mid, high band), one scale for all three.

export const wavePoints = 400;
export const waveBytes = wavePoints * 3;

export function decodeWave(base64) {
  if (typeof base64 !== "string") return null;
  let raw;
  try {
    raw = atob(base64);
  } catch {
    return null;
  }
  if (raw.length !== waveBytes) return null;
  const bytes = new Uint8Array(waveBytes);
  for (let i = 0; i < waveBytes; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Low under mid under high, so the quieter upper bands stay visible on top.
const bands = [
  { offset: 0, color: [86, 120, 230] },
  { offset: 1, color: [72, 190, 172] },
  { offset: 2, color: [236, 206, 128] },
];

export class WaveView {
  constructor(canvas, onSeek) {
    this.canvas = canvas;
    this.wave = null;
    this.fraction = 0;
    this.layers = null; // [played, unplayed] pre-drawn at the canvas size
    this.width = 0;
    this.height = 0;
    canvas.addEventListener("click", (event) => {
      const box = canvas.getBoundingClientRect();
      if (box.width <= 0) return;
      onSeek(Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)));
    });
    new ResizeObserver(() => this.resize()).observe(canvas);
  }

  setWave(wave) {
    if (wave === this.wave) return;
    this.wave = wave;
    this.layers = null;
    this.draw();
  }

  // Redrawn only when the position moves by a whole pixel: a long song moves less per time report.
  setPosition(fraction) {
    const clamped = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
    const moved = this.pixel(clamped) !== this.pixel(this.fraction) || (clamped > 0) !== (this.fraction > 0);
    this.fraction = clamped;
    if (moved) this.draw();
  }

  pixel(fraction) {
    return Math.round(fraction * this.width);
  }

  resize() {
    const box = this.canvas.getBoundingClientRect();
    const scale = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(box.width * scale));
    const height = Math.max(1, Math.round(box.height * scale));
    if (width === this.width && height === this.height) return;
    this.width = width;
    this.height = height;
    this.canvas.width = width;
    this.canvas.height = height;
    this.layers = null;
    this.draw();
  }

  makeLayers() {
    const make = (alpha) => {
      const layer = document.createElement("canvas");
      layer.width = this.width;
      layer.height = this.height;
      const g = layer.getContext("2d");
      const mid = this.height / 2;
      const step = this.width / wavePoints;
      // Bars on whole pixels, each about 0.72 of the room its point has: the canvas fills them at
      // once, where a path of bars at fractions of a pixel has every edge smoothed, which cost each
      // new card tens of milliseconds.
      for (const band of bands) {
        g.fillStyle = `rgba(${band.color.join(",")},${alpha})`;
        for (let t = 0; t < wavePoints; t += 1) {
          const value = this.wave ? this.wave[t * 3 + band.offset] : 0;
          const half = Math.max(0.5, (value / 255) * (mid - 1));
          const left = Math.floor(t * step);
          const room = Math.floor((t + 1) * step) - left;
          const top = Math.round(mid - half);
          const bottom = Math.max(top + 1, Math.round(mid + half));
          g.fillRect(left, top, Math.max(1, Math.round(room * 0.72)), bottom - top);
        }
      }
      return layer;
    };
    return [make(1), make(0.32)];
  }

  draw() {
    if (this.width === 0) return;
    const g = this.canvas.getContext("2d");
    g.clearRect(0, 0, this.width, this.height);
    if (!this.wave) {
      g.fillStyle = "rgba(255,255,255,0.12)";
      g.fillRect(0, Math.floor(this.height / 2), this.width, Math.max(1, window.devicePixelRatio || 1));
    } else {
      if (!this.layers) this.layers = this.makeLayers();
      const split = this.pixel(this.fraction);
      if (split > 0) g.drawImage(this.layers[0], 0, 0, split, this.height, 0, 0, split, this.height);
      if (split < this.width) {
        g.drawImage(this.layers[1], split, 0, this.width - split, this.height, split, 0, this.width - split, this.height);
      }
    }
    if (this.fraction > 0) {
      const x = Math.min(this.width - 1, this.pixel(this.fraction));
      g.fillStyle = "rgba(255,255,255,0.85)";
      g.fillRect(x, 0, Math.max(1, window.devicePixelRatio || 1), this.height);
    }
  }
}
