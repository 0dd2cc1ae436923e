// Writes to the page only what differs from what it shows: time reports come ten times a second,
// and every write, even of the same text, makes the web view lay out and paint again.

export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

// A text shown on one line and cut short where it does not fit: the tooltip holds all of it.
export function oneLine(element, text) {
  setText(element, text);
  if (element.title !== text) element.title = text;
}
