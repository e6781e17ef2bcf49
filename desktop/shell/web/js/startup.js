// Start-up: the defaults shown at once, then the runtime info, the events, the window
// activity, the profile and state (a state event meanwhile wins), the profile list and
// the language preference; then the page is ready and starts polling when active.

import { PROFILE_DEFAULTS, readState } from "./records.js";
import { asText } from "./values.js";
import { adapterExample } from "./platform.js";

export async function start(page) {
  const { doc, adapter, S, $ } = page;
  const stored = page.texts.readStored();
  page.texts.choose(stored || "system");
  page.form.show(PROFILE_DEFAULTS);
  page.texts.paint();
  adapter.runtimeInfo().then((info) => {
    S.platform = asText(info && info.platform, "windows");
    $("version").textContent = asText(info && info.version, "1.2.31");
    $("a-gwLan").placeholder = adapterExample(S.platform);
    page.texts.paint();
    if (page.interfaces.offered()) page.interfaces.load();
  }).catch(() => {});
  adapter.on("vpn:state", (st) => { S.stateEpoch++; S.state = readState(st); if (S.uiActive || !S.ready) page.status.paint(); });
  adapter.on("vpn:log", (e) => page.logs.add([e]));
  adapter.on("gui:visibility", page.polling.onWindowActivity);
  adapter.on("network-exit:state", page.exit.accept);
  adapter.windowActivity().then(page.polling.onWindowActivity).catch(() => {});
  try {
    const epoch = S.stateEpoch;
    const [profile, st] = await Promise.all([adapter.loadProfile(), adapter.getState()]);
    if (epoch === S.stateEpoch) S.state = readState(st);
    page.form.show(profile);
    await page.profiles.refresh();
    // No stored preference: a profile with a server brings its language, else the system's.
    if (!stored) {
      const pref = S.profile.server ? S.profile.language : "system";
      page.texts.store(pref);
      page.texts.choose(pref);
    }
    S.profile = { ...S.profile, language: S.lang };
  } catch (err) {
    page.toasts.fail(err);
    await page.profiles.refresh();
  }
  S.ready = true;
  $("app").classList.remove("is-loading");
  page.texts.paint();
  // The tray starts in the program's default language: give it the page's.
  adapter.setMenuBarLanguage(S.lang).catch(() => {});
  doc.body.dataset.ready = "true";
  page.polling.activityChanged(true);
}
