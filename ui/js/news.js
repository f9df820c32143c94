// The news view: the service's changelog, asked for each time the view opens.
(function () {
  'use strict';
  var KV = window.KV, $ = KV.$, el = KV.el, str = KV.str, send = KV.send;

  function renderNews(data) {
    var box = $('news-list');
    box.textContent = '';
    var items = data && Array.isArray(data.items) ? data.items : data && Array.isArray(data.news) ? data.news : [];
    $('news-status').textContent = items.length ? '' : 'Новостей пока нет';
    items.forEach(function (it) {
      if (!it || typeof it !== 'object') return;
      var a = el('article');
      a.appendChild(el('h2', '', str(it.title || it.version)));
      if (it.date) a.appendChild(el('time', '', str(it.date)));
      var body = it.text || it.body || it.notes || it.changes;
      if (Array.isArray(body)) {
        var ul = el('ul');
        body.forEach(function (line) { ul.appendChild(el('li', '', str(line))); });
        a.appendChild(ul);
      } else if (body) {
        a.appendChild(el('p', '', str(body)));
      }
      box.appendChild(a);
    });
  }

  KV.listen('news', function (e) { renderNews(e.data); });
  KV.onEnter('news', function () {
    $('news-status').textContent = 'Загружаем…';
    send({ cmd: 'news' });
    send({ cmd: 'newsSeen' });
  });
})();
