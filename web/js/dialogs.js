// The page's own confirm sheet, the help overlay and short notices.

const $ = (id) => document.getElementById(id);

let pendingConfirm = null;

// Open modal sheets, the topmost last, each with the element that had the focus before it.
const modals = [];
const focusable = 'button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusInside(element) {
  // Focus moved by a script shows its ring too: the keyboard user must see where it went.
  element.focus({ focusVisible: true, preventScroll: true });
}

function shownControls(overlay) {
  return [...overlay.querySelectorAll(focusable)].filter((e) => e.getClientRects().length > 0);
}

// Where the focus goes in a sheet: its first control, or the sheet itself when it shows none.
function firstFocus(overlay) {
  return shownControls(overlay)[0] ?? overlay.querySelector(".sheet");
}

function openModal(overlay, first) {
  if (!modals.some((modal) => modal.overlay === overlay)) {
    modals.push({ overlay, returnTo: document.activeElement });
  }
  overlay.hidden = false;
  focusInside(first);
}

function closeModal(overlay) {
  overlay.hidden = true;
  const index = modals.findIndex((modal) => modal.overlay === overlay);
  if (index < 0) return;
  const [{ returnTo }] = modals.splice(index, 1);
  const above = modals.at(-1);
  if (above) focusInside(firstFocus(above.overlay));
  else if (returnTo instanceof HTMLElement && returnTo !== document.body && returnTo.isConnected) {
    returnTo.focus({ preventScroll: true });
  }
}

// Tab and Shift+Tab go round the topmost sheet's controls and never reach the page behind it.
// WebKitGTK names Shift+Tab's key "Unidentified" (the key value is ISO_Left_Tab); its code is Tab.
function trapTab(event) {
  const top = modals.at(-1);
  const tab = event.key === "Tab" || event.code === "Tab";
  if (!top || !tab || event.ctrlKey || event.altKey || event.metaKey) return;
  event.preventDefault();
  const controls = shownControls(top.overlay);
  if (controls.length === 0) {
    focusInside(firstFocus(top.overlay));
    return;
  }
  const at = controls.indexOf(document.activeElement);
  let next;
  if (event.shiftKey) next = at <= 0 ? controls.length - 1 : at - 1;
  else next = at < 0 || at === controls.length - 1 ? 0 : at + 1;
  focusInside(controls[next]);
}

// Focus that lands behind an open sheet (a click through, a script) is brought back into it.
function keepFocusInside(event) {
  const top = modals.at(-1);
  if (!top || top.overlay.contains(event.target)) return;
  focusInside(firstFocus(top.overlay));
}

// Resolves true for the confirming button, false for Cancel or Esc.
export function confirmSheet({ title, text, ok }) {
  if (pendingConfirm) pendingConfirm(false);
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = ok;
  // The safe answer has the first focus, so Enter alone never moves files.
  openModal($("confirm"), $("confirm-cancel"));
  return new Promise((resolve) => {
    pendingConfirm = (answer) => {
      pendingConfirm = null;
      closeModal($("confirm"));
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
  document.addEventListener("keydown", trapTab, true);
  document.addEventListener("focusin", keepFocusInside);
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
  if (show) openModal($("help"), $("help").querySelector(".sheet"));
  else closeModal($("help"));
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
