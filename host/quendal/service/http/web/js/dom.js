// Two helpers every part of the page uses: find an element, make one.

export const $ = (sel, root) => (root || document).querySelector(sel);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
