// The model and the bridge: an event from the native side updates the model first, then every
// view that listens to it renders; commands go back through the "kv" message handler.
// Every text that comes from outside goes into the page as text, never as markup.
(function () {
  'use strict';

  var KV = window.KV = {};

  KV.AUTO_TITLES = { 'auto': 'Авто', 'auto-direct': 'Авто · прямые', 'auto-bypass': 'Авто · обход' };

  var model = KV.model = {
    state: { connected: false, busy: false, mode: 'proxy', server: '', flag: 'fm', elapsed: 0, ver: '', newsNew: false, stalled: false },
    servers: { list: [], selected: 'auto', has: false, best: '', bestTier: -1, bestDirect: '', bestBypass: '', active: '' },
    pings: {},
    info: null,
    settings: null,
    apps: null,
    split: { active: false, error: '' },
    email: '',
    signedIn: false,
    update: null,
    pay: null,
    devices: null,
    pinging: false,
    pingingOne: false,
    importing: false,
    loginStage: 'email',
    loginEmail: '',
    deviceWaiting: false,
    deviceDeadline: 0,
    payDevices: 1,
    view: 'home',
    themePrompted: false
  };

  var root = document.documentElement;
  if (!root.dataset.theme) root.dataset.theme = window.KV_THEME || 'blackwhite';
  root.dataset.platform = String(window.KV_PLATFORM || '');

  // ---- helpers ------------------------------------------------------------------------------

  KV.$ = function (id) { return document.getElementById(id); };
  KV.el = function (tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };
  var str = KV.str = function (v) { return v === undefined || v === null ? '' : String(v); };
  var int = KV.int = function (v, d) { var n = Number(v); return isFinite(n) ? Math.trunc(n) : d; };
  KV.on = function (id, type, fn) { KV.$(id).addEventListener(type, fn); };

  // ---- model queries ------------------------------------------------------------------------

  KV.byTag = function (tag) {
    var list = model.servers.list;
    for (var i = 0; i < list.length; i++) if (str(list[i].tag) === tag) return list[i];
    return null;
  };
  KV.isAuto = function (sel) { return Object.prototype.hasOwnProperty.call(KV.AUTO_TITLES, sel); };
  KV.autoTarget = function (sel) {
    var s = model.servers;
    if (sel === 'auto-direct') return s.bestDirect;
    if (sel === 'auto-bypass') return s.bestBypass;
    return s.best;
  };
  KV.latencyOf = function (key) {
    return Object.prototype.hasOwnProperty.call(model.pings, key) ? int(model.pings[key], -1) : null;
  };

  // ---- bridge -------------------------------------------------------------------------------

  KV.send = function (cmd) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
    if (!h) return;
    try { h.postMessage(JSON.stringify(cmd)); } catch (e) { /* the host is gone */ }
  };

  // What each event changes in the model, before the views render it.
  var updates = {
    state: function (e) {
      model.state = {
        connected: e.connected === true, busy: e.busy === true, mode: e.mode === 'tun' ? 'tun' : 'proxy',
        server: str(e.server), flag: str(e.flag), elapsed: int(e.elapsed, 0), ver: str(e.ver), newsNew: e.newsNew === true,
        stalled: e.stalled === true
      };
    },
    servers: function (e) {
      model.servers = {
        list: Array.isArray(e.list) ? e.list : [], selected: str(e.selected) || 'auto', has: e.has === true,
        best: str(e.best), bestTier: int(e.bestTier, -1), bestDirect: str(e.bestDirect), bestBypass: str(e.bestBypass), active: str(e.active)
      };
    },
    pings: function (e) { model.pings = e.map && typeof e.map === 'object' ? Object.assign({}, e.map) : {}; },
    ping: function (e) { model.pings[str(e.key)] = int(e.ms, -1); },
    pinging: function (e) { model.pinging = e.on === true; },
    pingingOne: function (e) { model.pingingOne = e.on === true; },
    info: function (e) { model.info = { used: int(e.used, 0), total: int(e.total, 0), expire: int(e.expire, 0) }; },
    settings: function (e) {
      var splitMode = str(e.splitMode);
      model.settings = {
        theme: str(e.theme), blobs: str(e.blobs) || 'auto', themeAsked: e.themeAsked === true, ruDirect: e.ruDirect === true,
        splitMode: splitMode === 'only' || splitMode === 'bypass' ? splitMode : 'off',
        splitApps: Array.isArray(e.splitApps) ? e.splitApps.filter(function (id) { return typeof id === 'string' && id; }) : []
      };
    },
    apps: function (e) {
      model.apps = (Array.isArray(e.apps) ? e.apps : []).filter(function (a) { return a && typeof a === 'object' && str(a.id); })
        .map(function (a) { return { id: str(a.id), name: str(a.name) || str(a.id), icon: str(a.icon) }; });
    },
    split: function (e) { model.split = { active: e.active === true, error: str(e.error) }; },
    account: function (e) {
      model.email = str(e.email);
      // A device-code login leaves no e-mail; "signedIn" says so.
      model.signedIn = e.signedIn === true || !!model.email;
      if (!model.signedIn) model.devices = null;
    },
    auth: function (e) {
      var stage = str(e.stage);
      if (stage === 'code') model.loginStage = 'code';
      else if (stage === 'done') { model.loginStage = 'email'; model.deviceWaiting = false; }
      else if (stage === 'error') model.deviceWaiting = false;
    },
    deviceWait: function (e) {
      model.deviceWaiting = true;
      model.deviceDeadline = Date.now() + Math.max(0, int(e.remaining, 0)) * 1000;
    },
    devices: function (e) { model.devices = e; },
    importing: function () { model.importing = true; },
    imported: function () { model.importing = false; },
    importDone: function () { model.importing = false; },
    update: function (e) {
      model.update = { previewSeen: str(e.previewSeen), version: str(e.version), notes: str(e.notes), updating: e.updating === true, pct: int(e.pct, -1) };
    },
    pay: function (e) { model.pay = e; }
  };

  // The views' renderers, by event, in the order the files registered them.
  var listeners = {};
  KV.listen = function (evt, fn) { (listeners[evt] = listeners[evt] || []).push(fn); };

  KV.receive = function (event) {
    if (!event || typeof event !== 'object') return;
    var name = str(event.evt);
    var fns = listeners[name];
    if (!updates[name] && !fns) return;
    try {
      if (updates[name]) updates[name](event);
      (fns || []).forEach(function (fn) { fn(event); });
    } catch (err) { if (window.console) console.error(err); }
  };

  // Work each file wants done once the page is wired, in load order.
  var starters = [];
  KV.atStart = function (fn) { starters.push(fn); };
  KV.runStart = function () { starters.forEach(function (fn) { fn(); }); };
})();
