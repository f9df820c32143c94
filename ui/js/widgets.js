// Shared widgets: figures with their units, flags, latency cells, toasts and the dialog.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, el = KV.el, str = KV.str;

  // Flag images shipped beside the page.
  var FLAGS = ('de ru nl lv fi se no dk ch cz pl bg gr us eu gb fr it ie be ro es at ee lt hu am ' +
    'ua rs lu tr jp kz sg ca hk ae ge il pt md in fm').split(' ');

  // ---- formatting ---------------------------------------------------------------------------

  var pad = KV.pad = function (n) { return n < 10 ? '0' + n : String(n); };
  KV.fmtElapsed = function (s) {
    s = Math.max(0, s | 0);
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
  };
  KV.fmtGB = function (bytes) {
    var gb = bytes / 1073741824;
    var digits = gb >= 100 ? 0 : 1;
    return gb.toLocaleString('ru-RU', { minimumFractionDigits: digits, maximumFractionDigits: digits }) + ' ГБ';
  };
  KV.fmtDate = function (sec) {
    var d = new Date(sec * 1000);
    return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear();
  };

  // ---- flags and latency --------------------------------------------------------------------

  KV.flagNode = function (code, extra) {
    code = str(code).toLowerCase();
    if (FLAGS.indexOf(code) >= 0) {
      var img = el('img', 'flag' + (extra ? ' ' + extra : ''));
      img.alt = '';
      img.src = 'flags/' + code + '.svg';
      return img;
    }
    var span = el('span', 'flag flag-code' + (extra ? ' ' + extra : ''), /^[a-z]{2}$/.test(code) ? code : '');
    span.setAttribute('aria-hidden', 'true');
    return span;
  };

  KV.setLatency = function (span, ms) {
    span.classList.remove('good', 'fair', 'bad', 'wait');
    if (ms === null) {
      span.textContent = model.pinging ? '…' : '';
      if (model.pinging) span.classList.add('wait');
      span.removeAttribute('title');
    } else if (ms < 0) {
      span.textContent = '—';
      span.title = 'Нет ответа';
    } else {
      span.textContent = ms + ' мс';
      span.classList.add(ms < 150 ? 'good' : ms < 400 ? 'fair' : 'bad');
      span.removeAttribute('title');
    }
  };

  KV.checkIcon = function () {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'check');
    svg.setAttribute('aria-hidden', 'true');
    var p = document.createElementNS(ns, 'path');
    p.setAttribute('d', 'M5 12.5l4.5 4.5L19 7.5');
    svg.appendChild(p);
    return svg;
  };

  KV.setBusy = function (id, busy) { $(id).disabled = busy; };

  // ---- toasts -------------------------------------------------------------------------------

  // Toasts sit at the bottom. A toast usually answers the control just used; when that control
  // is where the toasts would be, they move to the top so it stays in sight.
  var lastControl = null;
  document.addEventListener('click', function (e) {
    lastControl = e.target.closest && e.target.closest('button, input, label');
  }, true);
  function overlaps(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }
  function placeToasts() {
    var box = $('toasts');
    box.classList.remove('top');
    if (!box.childElementCount || !lastControl || !document.contains(lastControl) || !lastControl.getClientRects().length) return;
    var c = lastControl.getBoundingClientRect();
    var items = box.children;
    for (var i = 0; i < items.length; i++) {
      if (overlaps(items[i].getBoundingClientRect(), c)) { box.classList.add('top'); return; }
    }
  }
  window.addEventListener('resize', placeToasts);

  KV.toast = function (msg) {
    if (!msg) return;
    var box = $('toasts');
    var t = el('div', 'toast', msg);
    box.appendChild(t);
    while (box.childElementCount > 3) box.removeChild(box.firstChild);
    placeToasts();
    setTimeout(function () { t.classList.add('out'); }, 3600);
    setTimeout(function () { if (t.parentNode) t.parentNode.removeChild(t); }, 3900);
  };
  KV.listen('toast', function (e) { KV.toast(str(e.msg)); });

  // ---- dialog -------------------------------------------------------------------------------

  var dialogOpts = null;
  var dialogReturn = null;
  KV.openDialog = function (o) {
    dialogOpts = o;
    dialogReturn = document.activeElement;
    $('dialog-title').textContent = o.title;
    $('dialog-text').textContent = o.text || '';
    $('dialog-detail').hidden = !o.detail;
    $('dialog-detail').textContent = o.detail || '';
    $('dialog-themes').hidden = !o.themes;
    if (o.themes) KV.renderThemePickers();
    $('dialog-ok').textContent = o.ok || 'Продолжить';
    $('dialog-cancel').hidden = o.cancel === null;
    $('dialog-cancel').textContent = o.cancel || 'Отмена';
    $('dialog').hidden = false;
    (o.themes ? $('dialog-themes').querySelector('[aria-checked="true"]') || $('dialog-ok') : $('dialog-ok')).focus();
  };
  function closeDialog(ok) {
    var o = dialogOpts;
    dialogOpts = null;
    $('dialog').hidden = true;
    if (dialogReturn && document.contains(dialogReturn)) dialogReturn.focus();
    if (!o) return;
    if (ok && o.onOk) o.onOk();
    if (!ok && o.onCancel) o.onCancel();
  }

  KV.on('dialog-ok', 'click', function () { closeDialog(true); });
  KV.on('dialog-cancel', 'click', function () { closeDialog(false); });
  $('dialog').addEventListener('keydown', function (e) {
    if (e.key === 'Escape') { e.preventDefault(); closeDialog(false); return; }
    if (e.key !== 'Tab') return;
    // Focus stays inside the dialog while it is open.
    var items = Array.prototype.filter.call($('dialog').querySelectorAll('button'), function (b) { return b.offsetParent !== null; });
    var first = items[0], last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });
})();
