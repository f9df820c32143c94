// Settings: the theme (also asked once at the first start), the background, routing, the
// subscription and the application's own buttons.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, send = KV.send;

  var THEMES = [
    { id: 'blackwhite', name: 'Тёмная', swatch: ['#050505', '#f4f4f6'] },
    { id: 'whiteblack', name: 'Светлая', swatch: ['#f2f2f5', '#111114'] },
    { id: 'violet', name: 'Фиолет', swatch: ['#0b0716', '#8b5cf6'] },
    { id: 'emerald', name: 'Изумруд', swatch: ['#03110c', '#10b981'] },
    { id: 'pink', name: 'Розовая', swatch: ['#13060d', '#ec4899'] }
  ];

  function renderThemePickers() {
    var pickers = document.querySelectorAll('[data-theme-picker]');
    for (var i = 0; i < pickers.length; i++) {
      var box = pickers[i];
      if (!box.childElementCount) {
        THEMES.forEach(function (t) {
          var b = el('button', 'theme-opt');
          b.type = 'button';
          b.setAttribute('role', 'radio');
          b.dataset.themeId = t.id;
          var sw = el('span', 'swatch');
          sw.style.background = 'linear-gradient(135deg, ' + t.swatch[0] + ' 50%, ' + t.swatch[1] + ' 50%)';
          b.appendChild(sw);
          b.appendChild(el('span', '', t.name));
          box.appendChild(b);
        });
      }
      var current = currentTheme();
      var opts = box.querySelectorAll('.theme-opt');
      for (var j = 0; j < opts.length; j++) {
        opts[j].setAttribute('aria-checked', opts[j].dataset.themeId === current ? 'true' : 'false');
      }
    }
  }
  KV.renderThemePickers = renderThemePickers;
  function currentTheme() {
    return (model.settings && model.settings.theme) || document.documentElement.dataset.theme || 'blackwhite';
  }

  function renderSettings() {
    var st = model.settings;
    if (!st) return;
    if (THEMES.some(function (t) { return t.id === st.theme; })) document.documentElement.dataset.theme = st.theme;
    document.body.dataset.blobs = st.blobs;
    renderThemePickers();
    var b = document.querySelectorAll('#blobs-switch button');
    for (var i = 0; i < b.length; i++) b[i].setAttribute('aria-checked', b[i].dataset.blobs === st.blobs ? 'true' : 'false');
    $('ru-direct').checked = st.ruDirect;
    if (!st.themeAsked) promptTheme();
  }

  // First start: let the user pick light or dark once.
  function promptTheme() {
    if (model.themePrompted || !$('dialog').hidden) return;
    model.themePrompted = true;
    KV.openDialog({
      title: 'Выберите оформление',
      text: 'Его можно сменить в любой момент в настройках.',
      themes: true,
      ok: 'Готово',
      cancel: null,
      onOk: function () { send({ cmd: 'themeAsked' }); },
      onCancel: function () { send({ cmd: 'themeAsked' }); }
    });
  }
  KV.promptTheme = promptTheme;

  KV.listen('settings', renderSettings);

  document.addEventListener('click', function (e) {
    var opt = e.target.closest('.theme-opt');
    if (opt) send({ cmd: 'theme', v: opt.dataset.themeId });
  });
  on('blobs-switch', 'click', function (e) {
    var b = e.target.closest('button[data-blobs]');
    if (b) send({ cmd: 'blobs', v: b.dataset.blobs });
  });
  on('ru-direct', 'change', function (e) {
    var v = e.target.checked;
    // The switch shows what the native side confirms.
    e.target.checked = !!(model.settings && model.settings.ruDirect);
    send({ cmd: 'ruDirect', v: v });
  });
  on('btn-split', 'click', function () { KV.show('split'); });
  on('btn-refresh-sub', 'click', function () { send({ cmd: 'refreshSub' }); });
  on('btn-check-update', 'click', function () { send({ cmd: 'checkUpdate' }); });
  on('btn-open-news', 'click', function () { KV.show('news'); });
  on('btn-log', 'click', function () { send({ cmd: 'log' }); });
  on('btn-quit', 'click', function () { send({ cmd: 'quit' }); });

  KV.atStart(renderThemePickers);
})();
