// The adapter over the program's bridge (window.GUIApp and window.corvelEvents): one
// promise per page method, with fallbacks for the optional methods a binding may lack.

import { PAGE_TEXTS } from "./texts.js";

const DEFAULT_RUNTIME = { platform: "windows", version: "1.2.31" };
const LAN_KEY_MISSING = PAGE_TEXTS.lanKeyUnavailable[1];

export function nativeAdapter(app, events) {
  const has = (m) => typeof app[m] === "function";
  const call = (m, ...args) => (has(m) ? app[m](...args) : Promise.reject(new Error(`unknown method "${m}"`)));
  const optional = (m, fallback, ...args) => (has(m) ? app[m](...args) : Promise.resolve(fallback));
  const exitCall = (m, ...args) => (has(m) ? app[m](...args) : Promise.reject(new Error("unsupported_platform")));
  return {
    native: true,
    getState: () => call("GetState"),
    runtimeInfo: () => optional("GetRuntimeInfo", DEFAULT_RUNTIME),
    loadProfile: () => call("LoadProfile"),
    getProfile: (id) => call("GetProfile", id),
    listProfiles: () => call("ListProfiles"),
    saveProfile: (p) => call("SaveProfile", p),
    deleteProfile: (id) => call("DeleteProfile", id),
    connect: ({ profile, password, rememberPassword }) => call("Connect", { ...profile, profile, password, rememberPassword }),
    disconnect: () => call("Disconnect"),
    repair: (dryRun) => call("RepairNetwork", dryRun),
    quit: () => call("Quit"),
    exportProfile: (id) => call("ExportProfile", id, ""),
    exportLogs: () => call("ExportLogs", ""),
    enroll: (req) => call("EnrollProfile", req),
    openConnectionFile: () => call("OpenConnectionFile"),
    gatewayRoutes: (p, report) => call(report ? "ReportGatewayRoutes" : "ListGatewayRoutes", p),
    stopLocalLANGateway: (id) => call("StopLocalLANGateway", id),
    lanPairPublicKey: () => (has("LANPairPublicKey") ? app.LANPairPublicKey() : Promise.reject(new Error(LAN_KEY_MISSING))),
    listInterfaces: () => optional("ListPhysicalInterfaces", []),
    setMenuBarLanguage: (tag) => optional("SetMenuBarLanguage", undefined, tag),
    windowActivity: () => optional("GetWindowActivityState", { visible: true, revision: 0, nativeStatus: "unsupported" }),
    recentLogs: () => optional("GetRecentLogs", []),
    reportActivity: (a) => optional("ReportFrontendActivity", undefined, a),
    exitIdentity: () => optional("GetNetworkExitIdentity", null),
    exitSnapshot: () => optional("GetNetworkExitSnapshot", null),
    exitLogin: (req) => exitCall("LoginNetworkExit", req),
    exitRefresh: () => exitCall("RefreshNetworkExitIdentity"),
    exitLogout: () => exitCall("LogoutNetworkExit"),
    exitStart: (scope, resume) => exitCall("StartNetworkExit", scope, resume),
    exitStop: () => exitCall("StopNetworkExit"),
    exitSetIPv6: (on) => exitCall("SetNetworkExitIPv6", on),
    exitSetResume: (on) => exitCall("SetNetworkExitResumeOnLaunch", on),
    exitDiagnostics: () => exitCall("ExportNetworkExitDiagnostics", ""),
    on: (name, cb) => (events && typeof events.on === "function" ? events.on(name, cb) : () => {}),
  };
}
