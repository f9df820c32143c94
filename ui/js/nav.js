// Navigation: which view is shown, the tab bar, the title bar's buttons and the way back.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on;

  // What a view asks the native side for when it opens.
  var entered = {};
  KV.onEnter = function (view, fn) { (entered[view] = entered[view] || []).push(fn); };

  var wide = window.matchMedia('(min-width: 860px)');
  KV.show = function (view) {
    var prev = model.view;
    model.view = view;
    var views = document.querySelectorAll('.view');
    for (var i = 0; i < views.length; i++) views[i].hidden = views[i].dataset.view !== view;
    var tab = view === 'pay' ? 'account' : view === 'news' || view === 'split' ? 'settings' : view;
    var tabs = document.querySelectorAll('.tabs button');
    for (var j = 0; j < tabs.length; j++) {
      if (tabs[j].dataset.tab === tab) tabs[j].setAttribute('aria-current', 'page');
      else tabs[j].removeAttribute('aria-current');
    }
    document.body.classList.toggle('wide-home', wide.matches && (view === 'home' || view === 'servers'));
    if (view === prev) return;
    (entered[view] || []).forEach(function (fn) { fn(); });
  };
  if (wide.addEventListener) wide.addEventListener('change', function () { KV.show(model.view); });

  KV.listen('openHome', function () { KV.show('home'); });

  var tabs = document.querySelectorAll('.tabs button');
  for (var t = 0; t < tabs.length; t++) {
    tabs[t].addEventListener('click', function (e) { KV.show(e.currentTarget.dataset.tab); });
  }
  document.addEventListener('click', function (e) {
    if (e.target.closest('[data-back]')) KV.show(model.view === 'news' || model.view === 'split' ? 'settings' : 'account');
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && $('dialog').hidden && model.view !== 'home') KV.show('home');
  });

  on('btn-news', 'click', function () { KV.show('news'); });
  on('btn-min', 'click', function () { KV.send({ cmd: 'min' }); });
  on('btn-close', 'click', function () { KV.send({ cmd: 'close' }); });
})();
