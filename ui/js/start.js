// Loaded last: every file has registered its renderers, so the page takes events from here on
// and tells the native side it is ready.
(function () {
  'use strict';
  var KV = window.KV;

  var early = Array.isArray(window.__kvEarly) ? window.__kvEarly : [];
  window.__kvRecv = KV.receive;
  KV.runStart();
  // Events the host delivered before the page's scripts ran (the shim keeps them).
  early.forEach(KV.receive);
  KV.show('home');
  KV.send({ cmd: 'ready' });
})();
