// Injected by the host at document start, before the page's own scripts. "%THEME%" is replaced by
// the stored theme, so the first paint already has the right colours.
(function () {
  'use strict';
  var theme = '%THEME%';
  var known = ['violet', 'emerald', 'pink', 'blackwhite', 'whiteblack'];
  window.KV_THEME = known.indexOf(theme) >= 0 ? theme : 'blackwhite';
  // Some engines run this before the root element exists; the page script applies it then.
  var root = document.documentElement;
  if (root) root.dataset.theme = window.KV_THEME;
  // Events that arrive before the page script has defined its receiver are kept for it.
  var early = [];
  window.__kvEarly = early;
  if (typeof window.__kvRecv !== 'function') {
    window.__kvRecv = function (event) { early.push(event); };
  }
})();
