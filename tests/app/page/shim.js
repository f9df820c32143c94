// The page's channel to the native side; the theme comes from the window's settings.
window.kvTheme = "%THEME%";
window.kvSend = function (o) {
  window.webkit.messageHandlers.kv.postMessage(JSON.stringify(o));
};
