// The page's bridge to the back end, injected by the window at document start into the top
// frame, before any script of the page runs. The front end codes against this contract:
//
//   window.tarvo = {
//     invoke(command: string, args?: object): Promise<unknown>
//       Sends one command with `args` (default {}) as JSON text. Resolves with the command's
//       JSON result, parsed (null for a command without a result). Rejects with a STRING,
//       always: the back end's error text unchanged ("Project is not open",
//       "Command foo not found", "Command plugin:window|set_title not allowed by ACL",
//       "invalid args `path` for command `open_project`: command open_project missing required key path").
//     listen(event: string, handler: (payload: unknown) => void): () => void
//       Subscribes to a back-end event; the handler gets the payload parsed from JSON (a fresh
//       value for each handler). Returns the unlisten function (idempotent). The subscription
//       reaches the back end through "plugin:event|listen" shortly after the call; events emitted
//       from then on arrive in the order in which they were emitted.
//     openDialog(options: { directory?: boolean, multiple?: boolean, title?: string, defaultPath?: string })
//       : Promise<string | string[] | null>
//       The native picker ("plugin:dialog|open"): the chosen path, or null when canceled
//       (an array of paths with multiple: true).
//   }
//
// Calls travel as { command, args } with args as JSON text, so that key order and numbers
// reach the back end exactly as the page wrote them; answers come back as JSON text too (see
// answerOf).
// Events come in through __tarvoDeliverEvent(name, payloadJson), called by the window with
// both values as arguments: nothing of a payload is ever pasted into script text.
(() => {
  "use strict";
  if (window.tarvo) return;

  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvo;
  const handlersByEvent = new Map();
  let nextListenerId = 1;

  const errorText = (error) => {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  };

  function invoke(command, args) {
    let argsJson;
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    if (!channel) return Promise.reject("The application bridge is not available");
    return channel.postMessage({ command: String(command), args: argsJson === undefined ? "{}" : argsJson }).then(
      (replyJson) => valueOf(JSON.parse(replyJson)),
      (error) => {
        const text = errorText(error);
        const reply = answerOf(text);
        if (reply === null) throw text;
        return valueOf(reply);
      },
    );
  }

  // The window hands every answer over as the text of the call's rejection, never as a value of
  // its own making: {"ok":true,"value":...} or {"ok":false,"error":"..."}. Any other rejection is
  // the engine's own.
  function answerOf(text) {
    if (!text.startsWith('{"ok":')) return null;
    try {
      const reply = JSON.parse(text);
      return typeof reply.ok === "boolean" ? reply : null;
    } catch {
      return null;
    }
  }

  function valueOf(reply) {
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextListenerId++;
    let handlers = handlersByEvent.get(name);
    if (!handlers) {
      handlers = new Map();
      handlersByEvent.set(name, handlers);
    }
    handlers.set(id, handler);
    invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler: id }).catch((error) => {
      console.error(`Tarvo: listening to "${name}" failed: ${errorText(error)}`);
    });
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      handlers.delete(id);
      if (handlers.size === 0 && handlersByEvent.get(name) === handlers) handlersByEvent.delete(name);
      invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }

  function openDialog(options) {
    return invoke("plugin:dialog|open", { options: options === undefined ? {} : options });
  }

  function deliverEvent(name, payloadJson) {
    const handlers = handlersByEvent.get(name);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler(JSON.parse(payloadJson));
      } catch (error) {
        console.error(`Tarvo: a handler of "${name}" failed:`, error);
      }
    }
  }

  Object.defineProperty(window, "tarvo", {
    value: Object.freeze({ invoke, listen, openDialog }),
    enumerable: true,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__tarvoDeliverEvent", {
    value: deliverEvent,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
