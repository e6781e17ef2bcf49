// The profile sidebar: the list of saved profiles, choosing one, a new one, delete,
// import of a connection file and export.

import { PROFILE_DEFAULTS, readProfile } from "./records.js";

export function profiles(page) {
  const { doc, adapter, S, $, t } = page;

  async function refresh() {
    try {
      const list = await adapter.listProfiles();
      S.profiles = (Array.isArray(list) ? list : []).map(readProfile);
      S.profilesError = "";
    } catch (err) {
      // The list keeps what it had; an unreadable file is said so, not shown as empty.
      S.profilesError = page.toasts.errorText(err);
    }
    paintList();
  }

  // What the list shows; it is rebuilt only when this changes, since it is repainted with
  // every state read and a press on a replaced button would click nothing.
  let shownList = "";
  const listView = () => JSON.stringify([S.profilesError, S.lang, S.profile.id, S.state.activeProfileId, S.state.status,
    S.profiles.map((p) => [p.id, p.name, p.server])]);

  function paintList() {
    $("profile-count").textContent = S.profilesError ? t("profilesUnreadable") : t("profileCount", { count: S.profiles.length });
    const view = listView();
    if (view === shownList) return;
    shownList = view;
    const ul = $("profile-list");
    ul.replaceChildren();
    if (S.profilesError) {
      const li = doc.createElement("li");
      li.className = "hint error-line";
      li.id = "profiles-error";
      li.textContent = S.profilesError;
      ul.append(li);
    } else if (!S.profiles.length) {
      const li = doc.createElement("li");
      li.className = "hint";
      li.textContent = t("noProfiles");
      ul.append(li);
    }
    for (const p of S.profiles) {
      const li = doc.createElement("li");
      const b = doc.createElement("button");
      b.type = "button";
      b.className = p.id === S.profile.id ? "profile current" : "profile";
      b.dataset.id = p.id;
      const name = doc.createElement("strong");
      name.textContent = p.name;
      const server = doc.createElement("small");
      server.textContent = p.server || t("noServer");
      b.append(name, server);
      if (S.state.activeProfileId === p.id && S.state.status === "connected") b.classList.add("live");
      b.disabled = page.status.sidebarLocked();
      b.addEventListener("click", () => select(p.id));
      li.append(b);
      ul.append(li);
    }
  }

  async function select(id) {
    await page.operation(async () => page.form.show(await adapter.getProfile(id)));
  }

  function create() {
    if (page.status.locked()) return;
    page.form.show({ ...PROFILE_DEFAULTS, id: `profile-${Date.now()}`, name: t("newProfileName"), language: S.lang });
    page.panels.open("connection");
    $("f-name").focus();
    $("f-name").select();
  }

  async function remove() {
    if (page.status.locked() || !(await page.dialog.confirm(t("deleteConfirm"), t("deleteProfile")))) return;
    await page.operation(async () => {
      if (S.profiles.some((p) => p.id === S.profile.id)) await adapter.deleteProfile(S.profile.id);
      page.form.show(await adapter.loadProfile());
      await refresh();
    });
  }

  // A connection file holds a profile or a device invitation (which opens enrollment).
  async function importFile() {
    await page.operation(async () => {
      const result = await adapter.openConnectionFile();
      if (result && result.invitation) {
        page.enrollment.fill(result.invitation);
      } else if (result && result.profile) {
        page.form.show(result.profile);
        await refresh();
      }
    });
  }

  async function exportProfile() {
    await page.operation(async () => {
      const result = await page.form.saveChecked();
      if (!result) return;
      const path = await adapter.exportProfile(readProfile(result.saved).id);
      if (path) page.toasts.show(String(path));
    });
  }

  function bind() {
    $("new-profile").addEventListener("click", create);
    $("delete").addEventListener("click", remove);
    $("import").addEventListener("click", importFile);
    $("export").addEventListener("click", exportProfile);
  }
  return { refresh, paintList, bind };
}
