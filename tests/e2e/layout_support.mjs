// Layout checks in the real window: text that overlaps other text, and bars wider than the
// window. Text boxes are measured from the text itself (so text that spills out of its
// element counts where it is drawn) and cut by every ancestor that clips its overflow.
export const TEXT_OVERLAPS = `
  const root = arguments[0] ? document.querySelector(arguments[0]) : document.body;
  // What lies under a dialog's overlay is hidden by it, unless the dialog is what is checked.
  const skip = root.closest(".modal-overlay") ? "[hidden], .invisible" : "[hidden], .invisible, .modal-overlay";
  const clip = (r, el) => {
    r = { left: Math.max(r.left, 0), right: Math.min(r.right, innerWidth), top: Math.max(r.top, 0), bottom: Math.min(r.bottom, innerHeight) };
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX !== "visible" || cs.overflowY !== "visible") {
        const c = a.getBoundingClientRect();
        r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
      }
    }
    return r;
  };
  const boxes = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const el = n.parentElement;
    if (!el || el.closest(skip)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === "hidden" || cs.display === "none" || Number(cs.opacity) === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      const c = clip(r, el);
      if (c.right - c.left < 1 || c.bottom - c.top < 1) continue;
      boxes.push({ el, text: n.textContent.trim().slice(0, 30), ...c });
    }
  }
  // Controls drawn over one another (their own text is clipped to them, so compare boxes).
  for (const el of root.querySelectorAll("button, select, input")) {
    if (el.closest(skip)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === "hidden" || cs.display === "none") continue;
    const c = clip(el.getBoundingClientRect(), el.parentElement);
    if (c.right - c.left < 1 || c.bottom - c.top < 1) continue;
    boxes.push({ el, text: (el.textContent || el.value || el.tagName).trim().slice(0, 30), ...c });
  }
  const out = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1) out.push(a.text + " / " + b.text + " (" + Math.round(w) + "x" + Math.round(h) + ")");
    }
  }
  return out;`;

// Elements of these selectors that are wider than the window or scroll sideways.
export const TOO_WIDE = `
  return arguments[0].flatMap((sel) => [...document.querySelectorAll(sel)].map((e) => ({
    sel, width: Math.round(e.getBoundingClientRect().width), scroll: e.scrollWidth, client: e.clientWidth,
  }))).filter((b) => b.width > window.innerWidth || b.scroll > b.client + 1);`;
