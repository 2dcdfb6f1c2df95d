// Links with target "_blank" to web, mail and phone addresses open with the desktop's default
// handler; the window itself stays on the page.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.quorin_open) return;
  const channel = handlers.quorin_open;
  const external = /^(https?:\/\/|mailto:|tel:)/;

  document.addEventListener(
    "click",
    (event) => {
      const anchor = event.target instanceof Element ? event.target.closest("a") : null;
      if (!(anchor instanceof HTMLAnchorElement) || anchor.target !== "_blank") return;
      const address = anchor.href;
      if (!address || !external.test(address)) return;
      event.preventDefault();
      channel.postMessage({ path: address });
    },
    true,
  );
})();
