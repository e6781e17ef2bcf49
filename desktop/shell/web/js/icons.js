// Icons: the page's own line artwork on a 24-unit grid.

const ICONS = {
  shield: "M12 2 4 5v6c0 5 3.4 9.3 8 11 4.6-1.7 8-6 8-11V5l-8-3Zm-3 10 2 2 4-4",
  plus: "M12 5v14M5 12h14",
  exit: "M14 4h5v16h-5M10 8l-4 4 4 4M6 12h10",
  import: "M12 3v12M7 10l5 5 5-5M4 19h16",
  export: "M12 15V3M7 8l5-5 5 5M4 19h16",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  activity: "M3 12h4l3-7 4 14 3-7h4",
  power: "M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0",
  network: "M12 3v6M5 21v-5h14v5M12 9v7M8 3h8v6H8z",
  clock: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18Zm0 4v5l3 3",
  down: "M12 4v16M6 14l6 6 6-6",
  up: "M12 20V4M6 10l6-6 6 6",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6ZM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2",
  sliders: "M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M16 4v4M10 10v4M18 16v4",
  chevron: "M9 6l6 6-6 6",
  lock: "M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4",
  save: "M5 3h11l3 3v15H5zM8 3v6h8V3M8 21v-7h8v7",
  device: "M4 5h16v11H4zM9 20h6M12 16v4",
  close: "M6 6l12 12M18 6 6 18",
  terminal: "M4 5h16v14H4zM7 9l3 3-3 3M12 15h5",
};

const SVG = "http://www.w3.org/2000/svg";
// The icon `name` as an SVG element of `doc`.
export function icon(doc, name) {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  const path = doc.createElementNS(SVG, "path");
  path.setAttribute("d", ICONS[name] || "");
  svg.append(path);
  return svg;
}
