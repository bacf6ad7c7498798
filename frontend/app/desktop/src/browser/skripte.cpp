// The scripts the agent browser runs in its page. Each is one expression that gives its result as JSON
// text; a script that throws gives "null". Lengths are cut in characters (code points), not in
// UTF-16 units.
#include "browser/browser.hpp"

#include <nlohmann/json.hpp>

namespace desktop::browser {

namespace {

constexpr const char* FINDER = R"JS(
const __zeltaFinde = (z) => {
  z = String(z).trim();
  if (/^[0-9]+$/.test(z)) {
    const e = document.querySelector('[data-zelta-nr="' + z + '"]');
    if (e) return e;
  }
  try { const e = document.querySelector(z); if (e) return e; } catch (_) {}
  const n = z.toLowerCase();
  const alle = Array.from(document.querySelectorAll("a,button,input,textarea,select,label,[role=button]"));
  const istLabel = (e) => e.tagName === "LABEL";
  const labelText = (e) => String(e.innerText || e.textContent || "").trim().toLowerCase();
  const text = (e) => String(e.innerText || e.value || "").trim().toLowerCase();
  for (const e of alle) if (istLabel(e) && labelText(e) === n) return e.control || e;
  for (const e of alle) if (!istLabel(e) && text(e) === n) return e;
  for (const e of alle)
    for (const a of ["name", "placeholder", "aria-label", "id"]) {
      const v = e.getAttribute(a);
      if (v !== null && v.toLowerCase() === n) return e;
    }
  for (const e of alle) {
    const t = istLabel(e) ? labelText(e) : text(e);
    if (t && t.includes(n)) return istLabel(e) ? (e.control || e) : e;
  }
  return null;
};
const __zeltaKurz = (t, n) => Array.from(String(t)).slice(0, n).join("");
)JS";

std::string literal(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string lese_skript() {
    return R"JS((() => { try {
const __zeltaKurz = (t, n) => Array.from(String(t)).slice(0, n).join("");
for (const e of document.querySelectorAll("[data-zelta-nr]")) e.removeAttribute("data-zelta-nr");
const sichtbar = (e) => {
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none";
};
const labelText = (e) => {
  const l = e.labels && e.labels[0];
  if (l) return String(l.innerText || l.textContent || "");
  return e.getAttribute("aria-label") || e.getAttribute("placeholder") || "";
};
const elemente = [];
let nr = 0;
for (const e of document.querySelectorAll("a[href],button,input:not([type=hidden]),textarea,select,[role=button]")) {
  if (!sichtbar(e)) continue;
  nr += 1;
  e.setAttribute("data-zelta-nr", String(nr));
  const tag = e.tagName.toLowerCase();
  const typ = String(e.getAttribute("type") || "").toLowerCase();
  const art = tag === "a" ? "Link"
    : (tag === "button" || typ === "submit" || typ === "button" || e.getAttribute("role") === "button") ? "Knopf"
    : "Feld";
  const label = labelText(e);
  const roh = art === "Feld" ? label : (e.innerText || e.value || label);
  elemente.push({
    nr, art,
    text: __zeltaKurz(String(roh || "").trim(), 80),
    name: e.getAttribute("name") || "",
    wert: art === "Feld" ? (e.value === undefined || e.value === null ? "" : String(e.value)) : null,
    href: tag === "a" ? e.href : null,
  });
}
const body = document.body;
return JSON.stringify({
  titel: document.title, url: location.href,
  text: body ? __zeltaKurz(body.innerText || "", 20000) : "",
  elemente,
});
} catch (f) { return "null"; } })())JS";
}

std::string tipp_skript(const std::string& ziel, const std::string& text) {
    return std::string("(() => { try {") + FINDER + "const z = " + literal(ziel) +
           "; const t = " + literal(text) +
           R"JS(;
let e = __zeltaFinde(z);
if (e && e.tagName === "LABEL") e = e.control || null;
if (!e || !("value" in e)) return JSON.stringify({fehler: "Feld nicht gefunden: " + z});
e.focus();
e.value = t;
e.dispatchEvent(new Event("input", {bubbles: true}));
e.dispatchEvent(new Event("change", {bubbles: true}));
return JSON.stringify({feld: e.name || e.id || "", wert: String(e.value)});
} catch (f) { return "null"; } })())JS";
}

std::string klick_skript(const std::string& ziel) {
    return std::string("(() => { try {") + FINDER + "const z = " + literal(ziel) + R"JS(;
const e = __zeltaFinde(z);
if (!e) return JSON.stringify({fehler: "Element nicht gefunden: " + z});
e.scrollIntoView({block: "center"});
const geklickt = __zeltaKurz(String(e.innerText || e.value || e.tagName).trim(), 80);
e.click();
return JSON.stringify({geklickt});
} catch (f) { return "null"; } })())JS";
}

} // namespace desktop::browser
