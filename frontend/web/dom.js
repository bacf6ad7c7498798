// Small DOM helpers: elements are built with text nodes only, so no server text is ever parsed
// as HTML.

export function el(tag, attribute = {}, ...kinder) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attribute)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'klasse') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('bei_')) e.addEventListener(k.slice(4), v);
    else if (k === 'daten') Object.assign(e.dataset, v);
    else if (v === true) e.setAttribute(k, '');
    else e.setAttribute(k, String(v));
  }
  for (const k of kinder.flat()) {
    if (k === null || k === undefined || k === false) continue;
    e.append(k instanceof Node ? k : document.createTextNode(String(k)));
  }
  return e;
}

export function leeren(e) {
  while (e.firstChild) e.firstChild.remove();
  return e;
}

// Short local time: hh:mm for today, otherwise d.m. hh:mm.
export function zeitKurz(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text || '';
  const zwei = (n) => String(n).padStart(2, '0');
  const uhr = `${zwei(d.getHours())}:${zwei(d.getMinutes())}`;
  const heute = new Date();
  if (d.toDateString() === heute.toDateString()) return uhr;
  return `${d.getDate()}.${d.getMonth() + 1}. ${uhr}`;
}
