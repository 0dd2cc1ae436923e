// Every key the page answers to, in one table: the key handler and the help overlay both read it.

const feed = [
  { keys: ["K"], match: ["k", "K"], text: "Keep the song and go on", run: (app) => app.answers.feedAnswer("Y") },
  { keys: ["X"], match: ["x", "X"], text: "Cut the song and go on", run: (app) => app.answers.feedAnswer("N") },
  { keys: ["Space"], match: [" ", "Spacebar"], text: "Play or pause", run: (app) => app.playPause() },
  { keys: ["←"], match: ["ArrowLeft", "Left"], text: "Back 5 seconds", run: (app) => app.feed.seekBy(-5) },
  { keys: ["→"], match: ["ArrowRight", "Right"], text: "Ahead 5 seconds", run: (app) => app.feed.seekBy(5) },
  { keys: ["↑"], match: ["ArrowUp", "Up"], text: "Previous song, no answer", run: (app) => app.feed.step(-1) },
  { keys: ["↓"], match: ["ArrowDown", "Down"], text: "Next song, no answer", run: (app) => app.feed.step(1) },
];

const piles = [
  { keys: ["↑", "↓"], match: ["ArrowUp", "Up"], text: "Choose a song", run: (app) => app.piles.move(-1) },
  { keys: [], match: ["ArrowDown", "Down"], text: "", run: (app) => app.piles.move(1) },
  { keys: ["←", "→"], match: ["ArrowLeft", "Left", "ArrowRight", "Right"], text: "Other pile", run: (app) => app.piles.switchPile() },
  { keys: ["Space"], match: [" ", "Spacebar", "Enter"], text: "Play or pause the song", run: (app) => app.piles.playSelected() },
  { keys: ["K"], match: ["k", "K"], text: "Keep it instead", run: (app) => app.piles.setSelected("Y") },
  { keys: ["X"], match: ["x", "X"], text: "Cut it instead", run: (app) => app.piles.setSelected("N") },
  {
    keys: ["Backspace"],
    match: ["Backspace", "Delete"],
    text: "Clear the answer",
    run: (app) => app.piles.setSelected(null),
  },
];

// Where a view has no song of its own at hand, Space pauses or resumes the one playing.
const playing = [
  { keys: ["Space"], match: [" ", "Spacebar"], text: "Play or pause what plays", run: (app) => app.playPause() },
];

// Keys that work in every view with a folder open, and with none.
const everywhere = [
  { keys: ["Z"], match: ["z", "Z"], text: "Undo the last answer", run: (app) => app.answers.undo() },
  { keys: ["?"], match: ["?"], text: "Show or hide these keys", run: (app) => app.input.toggleHelp() },
  { keys: [], match: ["F1"], text: "", run: (app) => app.input.toggleHelp() },
];

const withModifiers = [
  { keys: ["Ctrl+1/2/3"], text: "Feed, Piles, Finish" },
  { keys: ["Ctrl+Z"], text: "Undo" },
  { keys: ["Ctrl+O"], text: "Choose Music Folder…" },
  { keys: ["Ctrl+R"], text: "Rescan Folder" },
  { keys: ["Ctrl+E"], text: "Export Decisions…" },
  { keys: ["Ctrl+Backspace"], text: "Move Cut Songs to Trash…" },
  { keys: ["Ctrl+?", "F1"], text: "These keys" },
  { keys: ["Esc"], text: "Close a sheet or panel" },
];

const scopes = {
  feed: [...feed, ...everywhere],
  piles: [...piles, ...everywhere],
  finish: [...playing, ...everywhere],
  none: [...playing, ...everywhere.filter((entry) => entry.match.includes("?") || entry.match.includes("F1"))],
};

// The keys the feed must always answer to.
export const requiredFeedKeys = ["k", "x", " ", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "z", "?"];

export function matchKey(scope, key) {
  return (scopes[scope] ?? scopes.none).find((entry) => entry.match.includes(key));
}

const shown = (entries) => entries.filter((entry) => entry.keys.length > 0);

export const keyTable = {
  help: [
    { title: "Feed", keys: shown(feed) },
    { title: "Piles", keys: shown(piles) },
    { title: "Anywhere", keys: [...shown(playing), ...shown(everywhere), ...withModifiers] },
  ],
};
