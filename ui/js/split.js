// Split tunnelling: the mode, the installed applications to choose from (with search) and a
// launch for each chosen one. The list can hold hundreds of entries: its rows are built once per
// "apps" event, and search, ticks and the stored choice only change the rows that are there.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, send = KV.send;

  var rows = {};         // application ID → its row
  var chosen = [];       // the choice as last sent or stored, in order
  var ICON = /^data:image\/(png|svg\+xml);base64,[A-Za-z0-9+/=]+$/;
  var HINTS = {
    off: 'Все приложения идут через VPN; отмеченные ниже запомнятся на потом.',
    only: 'Через VPN идут только отмеченные приложения, остальные — напрямую.',
    bypass: 'Отмеченные приложения работают напрямую, остальные — через VPN.'
  };

  // Case and "ё" do not matter when searching.
  function fold(text) { return String(text).toLocaleLowerCase('ru-RU').replace(/ё/g, 'е'); }

  function iconNode(icon) {
    if (ICON.test(icon)) {
      var img = el('img', 'app-icon');
      img.alt = '';
      img.decoding = 'async';
      img.loading = 'lazy';
      img.src = icon;
      return img;
    }
    var none = el('span', 'app-icon none');
    none.setAttribute('aria-hidden', 'true');
    return none;
  }

  function appRow(app, missing) {
    var li = el('li', 'app-row');
    li.dataset.id = app.id;
    if (missing) li.dataset.missing = '1';
    li.dataset.search = fold(app.name);
    var label = el('label', 'app-pick');
    var box = el('input', 'app-check');
    box.type = 'checkbox';
    label.appendChild(box);
    label.appendChild(iconNode(app.icon));
    var text = el('span', 'app-text');
    text.appendChild(el('span', 'app-name', app.name));
    if (missing) text.appendChild(el('span', 'app-sub', 'Не найдено среди установленных'));
    label.appendChild(text);
    label.title = app.name;
    li.appendChild(label);
    var run = el('button', 'btn small app-run', 'Запустить');
    run.type = 'button';
    run.setAttribute('aria-label', 'Запустить ' + app.name);
    li.appendChild(run);
    return li;
  }

  function isChosen(id) { return chosen.indexOf(id) >= 0; }

  function markRow(li) {
    var yes = isChosen(li.dataset.id);
    li.querySelector('.app-check').checked = yes;
    // Nothing to start for an entry that is gone.
    li.querySelector('.app-run').hidden = !yes || li.dataset.missing === '1';
    li.classList.toggle('chosen', yes);
  }

  function renderCount() {
    var n = chosen.length;
    $('split-count').textContent = n ? 'Выбрано: ' + n : '';
  }

  // Rows hidden by the search stay built; an empty result says so.
  function filter() {
    var list = $('split-list');
    var q = fold($('split-search').value.trim());
    var shown = 0;
    for (var li = list.firstElementChild; li; li = li.nextElementSibling) {
      var hit = !q || li.dataset.search.indexOf(q) >= 0;
      if (li.hidden === hit) li.hidden = !hit;
      if (hit) shown++;
    }
    var status = $('split-status');
    if (model.apps === null) status.textContent = 'Загружаем список приложений…';
    else if (!list.childElementCount) status.textContent = 'Установленные приложения не найдены';
    else if (!shown) status.textContent = 'Ничего не найдено';
    else status.textContent = '';
    status.hidden = !status.textContent;
  }

  function renderApps() {
    var list = $('split-list');
    var focusedId = document.activeElement && list.contains(document.activeElement)
      ? document.activeElement.closest('.app-row').dataset.id : null;
    var focusedRun = focusedId && document.activeElement.classList.contains('app-run');
    rows = {};
    var frag = document.createDocumentFragment();
    var apps = model.apps || [];
    var known = {};
    apps.forEach(function (a) { known[a.id] = true; });
    // Chosen entries that are no longer installed stay visible, so they can be unticked.
    chosen.forEach(function (id) {
      if (known[id] || rows[id]) return;
      rows[id] = appRow({ id: id, name: id.replace(/\.desktop$/, ''), icon: '' }, true);
      frag.appendChild(rows[id]);
    });
    apps.forEach(function (a) {
      if (rows[a.id]) return;
      rows[a.id] = appRow(a, false);
      frag.appendChild(rows[a.id]);
    });
    list.textContent = '';
    list.appendChild(frag);
    for (var id in rows) markRow(rows[id]);
    renderCount();
    filter();
    if (focusedId && rows[focusedId]) rows[focusedId].querySelector(focusedRun ? '.app-run' : '.app-check').focus();
  }

  function renderChoice() {
    var st = model.settings;
    if (!st) return;
    var buttons = document.querySelectorAll('#split-mode [data-split-mode]');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].setAttribute('aria-checked', buttons[i].dataset.splitMode === st.splitMode ? 'true' : 'false');
    }
    $('split-mode-hint').textContent = HINTS[st.splitMode];
    var before = chosen.join('\n');
    chosen = st.splitApps.slice();
    if (model.apps === null) return;
    // A stored ID outside the list needs a row of its own; otherwise the rows only change marks.
    if (chosen.some(function (id) { return !rows[id]; })) { renderApps(); return; }
    if (before !== chosen.join('\n')) {
      for (var id in rows) markRow(rows[id]);
      renderCount();
    }
  }

  function renderNotes() {
    $('split-proxy-note').hidden = model.state.mode !== 'proxy';
    var error = $('split-error');
    error.textContent = model.split.error;
    error.hidden = !model.split.error;
    $('split-active').hidden = !model.split.active || model.state.mode === 'proxy';
  }

  KV.listen('apps', renderApps);
  KV.listen('settings', renderChoice);
  KV.listen('state', renderNotes);
  KV.listen('split', renderNotes);
  KV.onEnter('split', function () {
    renderNotes();
    send({ cmd: 'split' });
  });

  on('split-mode', 'click', function (e) {
    var b = e.target.closest('[data-split-mode]');
    if (b) send({ cmd: 'setSplitMode', v: b.dataset.splitMode });
  });
  on('split-list', 'change', function (e) {
    if (!e.target.classList.contains('app-check')) return;
    var id = e.target.closest('.app-row').dataset.id;
    var next = chosen.filter(function (x) { return x !== id; });
    if (e.target.checked) next.push(id);
    chosen = next;
    markRow(e.target.closest('.app-row'));
    renderCount();
    send({ cmd: 'setSplitApps', v: next });
  });
  on('split-list', 'click', function (e) {
    var run = e.target.closest('.app-run');
    if (run) send({ cmd: 'splitRun', id: run.closest('.app-row').dataset.id });
  });
  on('split-search', 'input', filter);

  KV.atStart(renderNotes);
})();
