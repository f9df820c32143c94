// Injected by the host at document end on Linux: the title bar's free part drags the undecorated
// window. The region is one rectangle, so it stops where the title-bar buttons begin.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
  if (!handler) return;
  var last = '';
  function declare() {
    var grip = document.getElementById('grip');
    if (!grip) return;
    var r = grip.getBoundingClientRect();
    var region = { cmd: '_grip', x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
    var text = JSON.stringify(region);
    if (text === last) return;
    last = text;
    try { handler.postMessage(text); } catch (e) { /* the host is gone */ }
  }
  window.addEventListener('resize', declare);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', declare);
  else declare();
})();
