// The one way to ask the native side for something. Replies arrive as JSON text (or null).

// The code of a failure that changed nothing, which a caller must tell from one where the native
// side kept the change but couldn't save it.
const refusedCode = "refused";
// The code of a reply that came garbled: the command may have run, its answer got lost.
const unreadableCode = "unreadable";

// Resolves with the parsed reply (null for a null reply). A refused message, a missing native side
// or text that is not JSON resolve as a failure reply too, so callers look only at failed(reply).
// With pieces ({read, holding}), a long reply may come as pieces of its text, which read() reads
// instead (a large state, so that the page never holds its whole text at once); without the songs
// of the list of the library called `holding`, when the reply holds that very list.
export async function send(cmd, args = {}, pieces = null) {
  const handler = window.webkit?.messageHandlers?.quorvel;
  if (!handler) return { ok: false, error: "Quorvel's native side isn't there.", code: refusedCode };
  let text;
  try {
    const options = pieces ? { pieces: true, holding: pieces.holding } : undefined;
    text = await handler.postMessage({ ...args, cmd }, options);
  } catch (error) {
    // Only a message that was not let through is rejected: no command ran.
    return { ok: false, error: String(error?.message ?? error), code: refusedCode };
  }
  if (text === null || text === undefined) return null;
  try {
    if (Array.isArray(text)) return pieces.read(text);
    if (typeof text !== "string") return text;
    return JSON.parse(text);
  } catch {
    return { ok: false, error: "Quorvel got a reply it couldn't read.", code: unreadableCode };
  }
}

export function failed(reply) {
  return reply !== null && typeof reply === "object" && reply.ok === false;
}

export function refused(reply) {
  return failed(reply) && reply.code === refusedCode;
}

// A reply lost or garbled on its way, not one the native side gave: asking again may well work.
export function lost(reply) {
  return reply === null || reply === undefined || (failed(reply) && reply.code === unreadableCode);
}

export function errorText(reply, fallback = "Something went wrong.") {
  return failed(reply) && typeof reply.error === "string" ? reply.error : fallback;
}
