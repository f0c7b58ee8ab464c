// Icons drawn as shapes, for symbols that not every machine's fonts have (pause, the
// speaker, full screen): a glyph missing from the installed fonts draws as an empty box,
// a shape draws the same everywhere. Each is drawn on a 16 by 16 grid in the text colour.

interface IconPart {
  d: string;
  // Drawn as a 1.5 px line instead of filled.
  line?: boolean;
}

const SPEAKER: IconPart = { d: "M1.5 5.5h3l4-3.5v12l-4-3.5h-3z" };

const ICONS = {
  play: [{ d: "M4 2v12l10-6z" }],
  pause: [{ d: "M3.5 2.5h3.2v11H3.5zM9.3 2.5h3.2v11H9.3z" }],
  speaker: [SPEAKER, { d: "M10.8 5.4a3.8 3.8 0 0 1 0 5.2M12.8 3.4a6.6 6.6 0 0 1 0 9.2", line: true }],
  muted: [SPEAKER, { d: "M10.5 5.5l4.5 5M15 5.5l-4.5 5", line: true }],
  fullScreen: [{ d: "M1.5 5.5v-4h4M10.5 1.5h4v4M14.5 10.5v4h-4M5.5 14.5h-4v-4", line: true }],
  // A picture that could not be loaded: a frame with a hill and a sun.
  picture: [
    { d: "M1.5 2.5h13v11h-13z", line: true },
    { d: "M3 12l3.5-4.5 2.5 3 1.8-2 2.2 3.5z" },
    { d: "M10 5.5a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0z" },
  ],
} satisfies Record<string, IconPart[]>;

export type IconName = keyof typeof ICONS;

const SVG = "http://www.w3.org/2000/svg";

// An icon of `size` pixels; its `data-icon` attribute names it.
export function drawnIcon(name: IconName, size = 16): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "drawn-icon");
  svg.dataset.icon = name;
  for (const part of ICONS[name] as IconPart[]) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", part.d);
    if (part.line) {
      path.setAttribute("fill", "none");
      path.setAttribute("stroke", "currentColor");
      path.setAttribute("stroke-width", "1.5");
      path.setAttribute("stroke-linecap", "round");
      path.setAttribute("stroke-linejoin", "round");
    } else {
      path.setAttribute("fill", "currentColor");
    }
    svg.append(path);
  }
  return svg;
}
