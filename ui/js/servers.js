// The server list: "Авто" first, the servers grouped by tier, the latency figures and the search.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, str = KV.str, int = KV.int, send = KV.send;

  // What each automatic entry chooses, in one line.
  var AUTO_HINTS = {
    'auto': 'Самый быстрый сервер; обход — если обычные не отвечают',
    'auto-direct': 'Самый быстрый из обычных серверов, без обхода',
    'auto-bypass': 'Самый быстрый из серверов обхода белых списков'
  };

  function serverRow(tag, title, sub, flag, key, now) {
    var s = model.servers;
    var row = el('button', 'row');
    row.type = 'button';
    row.setAttribute('role', 'radio');
    row.setAttribute('aria-checked', s.selected === tag ? 'true' : 'false');
    row.dataset.tag = tag;
    if (s.active && s.active === tag) row.classList.add('active');
    row.appendChild(KV.flagNode(flag));
    var name = el('span', 'row-name');
    var t = el('span', 'row-title', title);
    name.appendChild(t);
    if (sub) name.appendChild(el('span', 'row-hint', sub));
    if (now) name.appendChild(el('span', 'row-sub', now));
    row.title = title;
    row.appendChild(name);
    var dot = el('span', 'active-dot');
    dot.title = 'Подключено';
    row.appendChild(dot);
    var lat = el('span', 'latency');
    lat.dataset.key = key || '';
    row.appendChild(lat);
    row.appendChild(KV.checkIcon());
    return row;
  }

  function renderServers() {
    var s = model.servers;
    var list = $('server-list');
    var focused = document.activeElement && list.contains(document.activeElement) ? document.activeElement.dataset.tag : null;
    var scroll = $('view-servers').scrollTop;
    var query = $('server-search').value.trim().toLowerCase();
    list.textContent = '';
    $('servers-empty').hidden = s.list.length > 0;
    $('server-search').hidden = s.list.length <= 12;
    if (!s.list.length) return;

    var direct = [], other = [];
    s.list.forEach(function (p) { (int(p.tier, 1) === 0 ? direct : other).push(p); });

    if (!query) {
      var autos = ['auto'];
      if (direct.length && other.length) {
        autos.push('auto-direct');
        if (s.bestBypass || s.selected === 'auto-bypass') autos.push('auto-bypass');
      }
      autos.forEach(function (sel) {
        var target = KV.byTag(KV.autoTarget(sel));
        var now = target ? 'Сейчас: ' + str(target.name) : '';
        list.appendChild(serverRow(sel, KV.AUTO_TITLES[sel], AUTO_HINTS[sel], target ? target.flag : 'fm', target ? str(target.key) : '', now));
      });
    }
    var groups = [['Серверы', direct], ['Обход и другие', other]];
    groups.forEach(function (g) {
      var items = g[1].filter(function (p) { return !query || str(p.name).toLowerCase().indexOf(query) >= 0; });
      if (!items.length) return;
      if (direct.length && other.length) list.appendChild(el('div', 'group-title', g[0]));
      items.forEach(function (p) { list.appendChild(serverRow(str(p.tag), str(p.name) || str(p.raw), '', p.flag, str(p.key))); });
    });
    renderLatencies();
    $('view-servers').scrollTop = scroll;
    if (focused) {
      var again = list.querySelector('[data-tag="' + cssEscape(focused) + '"]');
      if (again) again.focus();
    }
  }
  function cssEscape(v) { return window.CSS && CSS.escape ? CSS.escape(v) : v.replace(/["\\]/g, '\\$&'); }

  // Figures change in place: the rows keep their size and position.
  function renderLatencies() {
    var spans = document.querySelectorAll('#server-list .latency');
    for (var i = 0; i < spans.length; i++) {
      var key = spans[i].dataset.key;
      if (key) KV.setLatency(spans[i], KV.latencyOf(key)); else spans[i].textContent = '';
    }
    KV.renderCurrentLatency();
  }
  function renderPinging() {
    $('btn-ping').classList.toggle('spin', model.pinging);
    $('btn-ping').setAttribute('aria-busy', model.pinging ? 'true' : 'false');
    renderLatencies();
  }

  KV.listen('servers', renderServers);
  KV.listen('pings', renderLatencies);
  KV.listen('ping', renderLatencies);
  KV.listen('pinging', renderPinging);
  KV.listen('pingingOne', renderPinging);

  on('server-list', 'click', function (e) {
    var row = e.target.closest('.row');
    if (row) send({ cmd: 'select', tag: row.dataset.tag });
  });
  on('server-list', 'keydown', function (e) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'Home' && e.key !== 'End') return;
    var rows = Array.prototype.slice.call($('server-list').querySelectorAll('.row'));
    var i = rows.indexOf(document.activeElement);
    if (!rows.length) return;
    e.preventDefault();
    var n = e.key === 'Home' ? 0 : e.key === 'End' ? rows.length - 1 : i + (e.key === 'ArrowDown' ? 1 : -1);
    rows[Math.max(0, Math.min(rows.length - 1, n))].focus();
  });
  on('server-search', 'input', renderServers);
  on('btn-ping', 'click', function () { send({ cmd: 'ping' }); });

  KV.atStart(renderServers);
})();
