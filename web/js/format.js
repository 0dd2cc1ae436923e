// How numbers and songs read on the page.

const counts = new Intl.NumberFormat("en-US");

export function count(n) {
  return counts.format(n);
}

// "1 song", "2 songs"
export function plural(n, one, many = one + "s") {
  return `${count(n)} ${n === 1 ? one : many}`;
}

export function clock(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// Sizes the way the file manager shows them (powers of 1000).
export function bytes(n) {
  if (!Number.isFinite(n) || n < 1000) return `${Math.max(0, Math.round(n || 0))} bytes`;
  const units = ["kB", "MB", "GB", "TB"];
  let value = n / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

export function tempo(song) {
  if (typeof song.bpm !== "number") return "";
  const text = Number.isInteger(song.bpm) ? String(song.bpm) : song.bpm.toFixed(1);
  return song.bpmDetected ? `${text} BPM (measured)` : `${text} BPM`;
}

// File name endings that say whether the sound inside is compressed with loss.
const losslessByExtension = new Map([
  ["mp3", false],
  ["aac", false],
  ["flac", true],
  ["alac", true],
  ["wav", true],
  ["aif", true],
  ["aiff", true],
]);

export function quality(song) {
  const parts = [];
  const ext = typeof song.ext === "string" ? song.ext.toLowerCase() : "";
  const named = losslessByExtension.get(ext);
  if (typeof song.lossless === "boolean" && named !== undefined && named !== song.lossless) {
    // The name says one thing and the file holds another: say what it holds.
    parts.push(`${song.lossless ? "Lossless" : "Lossy"} audio named .${ext}`);
  } else {
    if (ext) parts.push(ext.toUpperCase());
    if (song.lossless === true) parts.push("lossless");
  }
  if (typeof song.bits === "number" && song.bits > 0) parts.push(`${song.bits}-bit`);
  if (typeof song.kbps === "number" && song.kbps > 0) parts.push(`${song.kbps} kbps`);
  if (typeof song.hz === "number" && song.hz > 0) {
    const khz = song.hz / 1000;
    parts.push(`${Number.isInteger(khz) ? khz : khz.toFixed(1)} kHz`);
  }
  return parts.join(" · ");
}

export function loudness(song) {
  if (typeof song.loud !== "number") return song.analyzed ? "" : "measuring…";
  return `${song.loud.toFixed(1).replace("-", "−")} LUFS`;
}

export function percent(n) {
  return `${n}%`;
}

export function byline(song) {
  return song.artist || "Unknown artist";
}
