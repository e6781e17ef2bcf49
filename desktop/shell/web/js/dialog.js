// The modal confirmation dialog: a question with OK and Cancel, answered as a promise.

export function dialog(page) {
  const { $, t } = page;
  let resolveAnswer = null;
  function confirm(message, okLabel) {
    $("dialog-text").textContent = message;
    $("dialog-ok").textContent = okLabel || t("save");
    $("dialog").hidden = false;
    $("dialog-backdrop").hidden = false;
    $("dialog-ok").focus();
    return new Promise((resolve) => { resolveAnswer = resolve; });
  }
  function close(answer) {
    $("dialog").hidden = true;
    $("dialog-backdrop").hidden = true;
    if (resolveAnswer) resolveAnswer(answer);
    resolveAnswer = null;
  }
  // Escape answers an open dialog; true when it did (the key then goes no further).
  function escape(ev) {
    if ($("dialog").hidden || ev.key !== "Escape") return false;
    close(false);
    return true;
  }
  function bind() {
    $("dialog-ok").addEventListener("click", () => close(true));
    $("dialog-cancel").addEventListener("click", () => close(false));
  }
  return { confirm, escape, bind };
}
