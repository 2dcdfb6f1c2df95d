// The page's door to the agent: window.quorin.invoke(command, args) returns a promise that
// resolves with the command's JSON result or rejects with its failure text. Both directions carry
// JSON text, so what crosses is exactly what JSON.stringify makes of the arguments.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.quorin) return;
  const channel = handlers.quorin;

  function invoke(command, args) {
    if (typeof command !== "string") {
      return Promise.reject("invalid invocation: the command name must be a string");
    }
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(`command ${command}: invalid arguments: ${error.message}`);
    }
    return channel.postMessage({ command, args: text }).then((answer) => {
      const reply = JSON.parse(answer);
      return reply.ok ? reply.value : Promise.reject(reply.error);
    });
  }

  Object.defineProperty(window, "quorin", {
    value: Object.freeze({ invoke }),
    enumerable: true,
    configurable: false,
    writable: false,
  });
})();
