// A small message toast without dependencies: toast(text, { time }) shows the text in the
// middle of the window and removes it after `time` milliseconds (1000 by default).
(function (global) {
  function toast(text, options) {
    const time = (options && options.time) || 1000;
    const box = document.createElement('div');
    box.className = 'message-toast animated fadeIn';
    box.textContent = text;
    document.body.appendChild(box);
    setTimeout(function () {
      box.remove();
    }, time);
    return box;
  }
  global.toast = toast;
})(window);
