// Applied before the application starts, so that no wrong theme flashes.
(function () {
  var stored = null;
  try { stored = localStorage.getItem("molvex-theme"); } catch (e) { /* storage off */ }
  var theme = stored === "dark" || stored === "system" ? stored : "light";
  var dark = theme === "dark" || (theme === "system" && window.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
})();
