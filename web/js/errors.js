// Runs before everything else: keeps the page's own script errors, so the self test can report them.
(function () {
  const errors = [];
  window.quorvelPageErrors = errors;
  const keep = (text) => {
    if (errors.length < 50) errors.push(String(text));
  };
  window.addEventListener("error", (event) => {
    keep(event.error?.stack ?? `${event.message} (${event.filename}:${event.lineno})`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    keep(`Unhandled rejection: ${event.reason?.stack ?? event.reason}`);
  });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    keep(args.map(String).join(" "));
    consoleError(...args);
  };
})();
