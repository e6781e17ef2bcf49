// What the page does differently by the platform the program reports ("browser" in the
// preview).

// The desktop program's own platforms: the interface choice and the network exit exist there.
export const isDesktopPlatform = (platform) => platform === "windows" || platform === "linux";
// Gateways that grant LAN services (rather than plain NAT or routing).
export const allowsServiceModes = (platform) => ["windows", "darwin", "browser"].includes(platform);
// The LAN-pair gateway and its key.
export const allowsLanPairing = (platform) => platform === "windows" || platform === "darwin";

const ADAPTER_EXAMPLES = { windows: "Ethernet", darwin: "en0" };
export const adapterExample = (platform) => ADAPTER_EXAMPLES[platform] || "eth0";

const PLATFORM_LABELS = { windows: "Windows", linux: "Linux", darwin: "macOS" };
export const exitDeviceName = (platform) => `${PLATFORM_LABELS[platform] || "Windows"} Corvel`;
