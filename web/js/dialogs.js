// The page's own confirm sheet, the help overlay and short notices.

const $ = (id) => document.getElementById(id);

let pendingConfirm = null;

// Resolves true for the confirming button, false for Cancel or Esc.
export function confirmSheet({ title, text, ok }) {
  if (pendingConfirm) pendingConfirm(false);
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = ok;
  $("confirm").hidden = false;
  $("confirm-ok").focus();
  return new Promise((resolve) => {
    pendingConfirm = (answer) => {
      pendingConfirm = null;
      $("confirm").hidden = true;
      resolve(answer);
    };
  });
}

export function confirmOpen() {
  return pendingConfirm !== null;
}

export function answerConfirm(answer) {
  if (pendingConfirm) pendingConfirm(answer);
}

export function setUpConfirm() {
  $("confirm-ok").addEventListener("click", () => answerConfirm(true));
  $("confirm-cancel").addEventListener("click", () => answerConfirm(false));
  $("confirm").addEventListener("click", (event) => {
    if (event.target === $("confirm")) answerConfirm(false);
  });
}

// sections: [{ title, keys: [{ keys: ["K"], text }] }]
export function fillHelp(sections) {
  const columns = $("help-columns");
  columns.textContent = "";
  for (const section of sections) {
    const block = document.createElement("section");
    const heading = document.createElement("h2");
    heading.textContent = section.title;
    block.appendChild(heading);
    const list = document.createElement("dl");
    for (const entry of section.keys) {
      const keys = document.createElement("dt");
      for (const key of entry.keys) {
        const cap = document.createElement("span");
        cap.className = "key";
        cap.textContent = key;
        keys.appendChild(cap);
      }
      const text = document.createElement("dd");
      text.textContent = entry.text;
      list.append(keys, text);
    }
    block.appendChild(list);
    columns.appendChild(block);
  }
}

export function helpOpen() {
  return !$("help").hidden;
}

export function showHelp(show) {
  $("help").hidden = !show;
}

let toastTimer = 0;

export function toast(text) {
  const element = $("toast");
  element.textContent = text;
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    element.hidden = true;
  }, 5000);
}
