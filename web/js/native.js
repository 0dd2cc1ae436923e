// The one way to ask the native side for something. Replies arrive as JSON text (or null).

export function bridgeAvailable() {
  return Boolean(window.webkit?.messageHandlers?.quorvel);
}

// Resolves with the parsed reply (null for a null reply). A failure reply stays a value:
// callers look at failed(reply).
export async function send(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.quorvel;
  if (!handler) throw new Error("Quorvel's native side isn't there.");
  const text = await handler.postMessage({ ...args, cmd });
  if (text === null || text === undefined) return null;
  return typeof text === "string" ? JSON.parse(text) : text;
}

export function failed(reply) {
  return reply !== null && typeof reply === "object" && reply.ok === false;
}

export function errorText(reply, fallback = "Something went wrong.") {
  return failed(reply) && typeof reply.error === "string" ? reply.error : fallback;
}
