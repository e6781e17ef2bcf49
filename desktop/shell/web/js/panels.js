// The main column shows one panel at a time: connection, enrollment or network exit.

export function panels(page) {
  const { doc, S } = page;
  function open(name) {
    if (S.panel === "enroll" && name !== "enroll") page.enrollment.forgetToken();
    S.panel = name;
    for (const el of doc.querySelectorAll(".panel")) el.hidden = el.dataset.panel !== name;
    if (name === "enroll") page.enrollment.opened();
    if (name === "exit") page.exit.refresh();
  }
  function bind() {
    for (const b of doc.querySelectorAll(".back")) b.addEventListener("click", () => open("connection"));
  }
  return { open, bind };
}
