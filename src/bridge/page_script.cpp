#include "bridge/page_script.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "bridge/json_text.h"
#include "bridge/message_handler.h"

namespace quorvel::bridge {

namespace {

constexpr const char* kPageScript = R"JS((function () {
  var root = document.documentElement;
  if (root) root.classList.add('linux');
  else document.addEventListener('DOMContentLoaded', function () { document.documentElement.classList.add('linux'); });
  document.addEventListener('contextmenu', function (event) {
    var target = event.target;
    if (target && typeof target.closest === 'function' && target.closest('input, textarea, [contenteditable]')) return;
    event.preventDefault();
  }, true);
})();)JS";

// WebKitGTK tells a message handler neither the frame nor the origin a message came from, so the
// handler lives in a script world that only the top frame gets. The page's half hands each message
// over as JSON text in a DOM event, which both worlds see, and takes the answer back the same way.
// A body with no JSON form goes over as null, which the native side refuses as malformed. JSON has no
// NaN or Infinity, and as null such a number would read as an absent member: it goes over as an empty
// object, which like the number is neither null, a number, a text nor a Boolean, so every command
// refuses it in the same way.
constexpr const char* kRelayPageHalf = R"JS((function () {
  var stringify = JSON.stringify, Custom = CustomEvent, doc = document;
  var finite = Number.isFinite, isSafe = Number.isSafeInteger;
  function keepNonFinite(key, value) { return typeof value === 'number' && !finite(value) ? {} : value; }
  var dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var unlisten = EventTarget.prototype.removeEventListener, push = Array.prototype.push;
  var next = 0;
  // Each request gets its answer in an event of its own, "quorvel:reply:<id>": a text is the reply
  // as it stands (parsing it is the page's business), null means null, and an object a refusal with
  // its message. A text crosses between the worlds as it is; anything around it would copy it.
  // Asked with {pieces: true}, a long reply may come as its pieces instead, each in an event
  // "quorvel:piece:<id>" before the answer {pieces: count}: the page gets them as an array. With
  // {holding: version} too, the songs of that list of the library are left out of the pieces when
  // the reply holds that very list; the array then says so as its `without`.
  function postMessage(body, options) {
    var inPieces = Boolean(options && options.pieces);
    var holding = inPieces && isSafe(options.holding) ? String(options.holding) : '';
    return new Promise(function (resolve, reject) {
      var id = ++next, text, pieces = [];
      try { text = stringify(body, keepNonFinite); } catch (e) { text = undefined; }
      if (typeof text !== 'string') text = 'null';
      function piece(event) { if (typeof event.detail === 'string') push.call(pieces, event.detail); }
      if (inPieces) listen.call(doc, 'quorvel:piece:' + id, piece);
      listen.call(doc, 'quorvel:reply:' + id, function (event) {
        if (inPieces) unlisten.call(doc, 'quorvel:piece:' + id, piece);
        var detail = event.detail;
        if (typeof detail === 'string' || detail === null) resolve(detail);
        else if (inPieces && detail && detail.pieces === pieces.length) {
          if (isSafe(detail.without)) pieces.without = detail.without;
          resolve(pieces);
        }
        else reject(new Error(String(detail && detail.error)));
      }, { once: true });
      dispatch.call(doc, new Custom('quorvel:request', { detail: id + (inPieces ? '+' + holding : '') + ' ' + text }));
    });
  }
  var handlers = Object.freeze({ quorvel: Object.freeze({ postMessage: postMessage }) });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }) });
})();)JS";

// A body longer than a message may be is refused here, in the relay's world, with the answer the
// native side would give: taken across, it would cost the main thread its conversion to UTF-8 first,
// a second per 64 MiB. Its length is counted as UTF-8 bytes, as the native side counts it.
//
// A long reply comes as [token, number of parts], or with a list of the library in it as [token,
// number of parts, list, its first part, the part after it]. Its parts are fetched with at most two
// requests out at a time, so the native side makes and sends few parts per turn of its main loop
// while the next one is already on its way, and joined again, or handed to a page that asked for
// pieces one by one, without the parts of a list the page says it holds. Once the page has the
// reply, [token, -1] says so.
constexpr const char* kRelayWorldHalf = R"JS((function () {
  var handler = window.webkit.messageHandlers.quorvel;
  var inFlight = 2;
  var maxBytes = @MAX_BYTES@, refusal = @REFUSAL@;
  function withinBound(text) {
    var length = text.length;
    if (length > maxBytes) return false;
    if (length * 3 <= maxBytes) return true;
    var bytes = 0;
    for (var i = 0; i < length && bytes <= maxBytes; i += 1) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
        var low = text.charCodeAt(i + 1);
        if (low >= 0xDC00 && low < 0xE000) { bytes += 4; i += 1; } else bytes += 3;
      } else bytes += 3;
    }
    return bytes <= maxBytes;
  }
  // The native side's answer can settle its promise while the engine is in the middle of a frame,
  // where the next script to run, and so what waits on the answer, is a resize observer's callback:
  // a page that changes its layout as the answer comes would then have the engine report a resize
  // loop. The page gets each answer in a task of its own instead, between frames. (A channel's
  // messages, unlike timers, are not slowed down in a window nobody sees.)
  var channel = new MessageChannel(), due = [];
  channel.port1.onmessage = function () { due.shift()(); };
  function inTaskOfItsOwn(run) {
    return new Promise(function (resolve) {
      due.push(function () { run(); resolve(); });
      channel.port2.postMessage(null);
    });
  }
  function fetchParts(token, count, skipFrom, skipTo) {
    var wanted = [];
    for (var i = 0; i < count; i += 1) if (i < skipFrom || i >= skipTo) wanted.push(i);
    var parts = new Array(wanted.length), asked = 0, failed = false;
    function next() {
      if (asked >= wanted.length || failed) return Promise.resolve();
      var at = asked++;
      return handler.postMessage([token, wanted[at]]).then(function (part) {
        if (typeof part === 'string') parts[at] = part;
        else failed = true;
        return next();
      });
    }
    var lanes = [];
    for (var lane = 0; lane < inFlight; lane += 1) lanes.push(next());
    return Promise.all(lanes).then(function () { return failed ? null : parts; });
  }
  document.addEventListener('quorvel:request', function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var space = detail.indexOf(' ');
    var head = detail.slice(0, space);
    var plus = head.indexOf('+');
    var inPieces = plus >= 0;
    var id = Number(inPieces ? head.slice(0, plus) : head);
    var holding = inPieces && plus + 1 < head.length ? Number(head.slice(plus + 1)) : null;
    var without = null;
    function answer(reply) {
      if (Array.isArray(reply) && inPieces && reply.length > 1) {
        for (var i = 0; i < reply.length; i += 1) {
          document.dispatchEvent(new CustomEvent('quorvel:piece:' + id, { detail: reply[i] }));
        }
        reply = without === null ? { pieces: reply.length } : { pieces: reply.length, without: without };
      } else if (Array.isArray(reply)) {
        reply = reply.join('');
      }
      document.dispatchEvent(new CustomEvent('quorvel:reply:' + id, { detail: reply }));
    }
    if (window.top !== window || location.protocol !== 'quorvel:') {
      answer({ error: 'Not allowed.' });
      return;
    }
    var body = detail.slice(space + 1);
    if (!withinBound(body)) {
      answer(refusal);
      return;
    }
    var token = null;
    handler.postMessage(body).then(function (value) {
      if (!Array.isArray(value)) return value;
      token = value[0];
      if (holding !== null && value.length === 5 && value[2] === holding) {
        without = holding;
        return fetchParts(value[0], value[1], value[3], value[4]);
      }
      return fetchParts(value[0], value[1], 0, 0);
    }).then(function (value) {
      return inTaskOfItsOwn(function () { answer(typeof value === 'string' || Array.isArray(value) ? value : null); });
    }, function (error) {
      return inTaskOfItsOwn(function () { answer({ error: String(error && error.message !== undefined ? error.message : error) }); });
    }).then(function () {
      // The page has its answer: what the native side held back meanwhile may follow.
      if (token !== null) handler.postMessage([token, -1]);
    });
  });
})();)JS";

void add(WebKitUserContentManager* content, const char* source, const char* world) {
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script = world ? webkit_user_script_new_for_world(source, frames, time, world, nullptr, nullptr)
                                   : webkit_user_script_new(source, frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The relay's half with the native side's message bound and its refusal written in.
std::string relayWorldHalf() {
  std::string source = kRelayWorldHalf;
  const auto put = [&](std::string_view mark, const std::string& text) {
    source.replace(source.find(mark), mark.size(), text);
  };
  put("@MAX_BYTES@", std::to_string(kMaxMessageBytes));
  put("@REFUSAL@", JSONText::scriptSafe(JSONText::serialize(JSONText::refusal(kMalformedMessage)).value()));
  return source;
}

}  // namespace

void installPageScripts(WebKitUserContentManager* content) {
  add(content, kPageScript, nullptr);
  add(content, kRelayPageHalf, nullptr);
  add(content, relayWorldHalf().c_str(), kRelayWorld);
}

}  // namespace quorvel::bridge
