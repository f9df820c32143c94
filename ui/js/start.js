// Loaded last: every file has registered its renderers, so the page takes events from here on
// and tells the native side it is ready.
(function () {
  'use strict';
  var KV = window.KV;

  // The views stay invisible until the answer to "ready" is in (its last event is "account"),
  // so nothing is drawn in a shape that the first events then move; a host that never answers
  // still gets a page after a moment.
  function started() { document.body.classList.remove('starting'); }
  KV.listen('account', started);
  setTimeout(started, 3000);

  var early = Array.isArray(window.__kvEarly) ? window.__kvEarly : [];
  window.__kvRecv = KV.receive;
  KV.runStart();
  // Events the host delivered before the page's scripts ran (the shim keeps them).
  early.forEach(KV.receive);
  KV.show('home');
  KV.send({ cmd: 'ready' });
})();
