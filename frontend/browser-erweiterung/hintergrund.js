// Background service worker of "Zelta PC-Zugriff": keeps one WebSocket link to the desktop app's local
// server (or to the user's account) and carries out the commands that come over it.
importScripts("konfig.js");

const KONFIG = self.ZELTA_KONFIG || { adresse: "127.0.0.1:3040", token: "" };
const WEBDIENST = "https://cloud.zelta-os.de";
const erlaubteSeiten = Array.isArray(KONFIG.seiten) && KONFIG.seiten.length ? KONFIG.seiten : [WEBDIENST];
const VERSION = chrome.runtime.getManifest().version;

let ws = null;
let zustand = "getrennt";
let modus = "app";
let grund = "";
let letzterFehler = "";
let fehlerZusatz = "";
let wartezeit = 2000;
let pingUhr = null;
let abzeichenUhr = null;
let laeuft = false;
let warOffen = false;
let kontoNeu = false;
let appGeraet = "";
let gegenstelle = { geraet: "", konto: "", geraete: [] };

function setzeZustand(z, fehler, zusatz) {
  zustand = z;
  letzterFehler = fehler || "";
  fehlerZusatz = zusatz === undefined || zusatz === null ? "" : String(zusatz);
}

function browserName() {
  const ua = navigator.userAgent || "";
  if (ua.includes("Edg/")) return "Edge";
  if (navigator.brave) return "Brave";
  if (ua.includes("OPR/")) return "Opera";
  return "Chrome";
}

function stand() {
  return {
    zustand, modus, grund,
    fehler: letzterFehler, fehler_zusatz: fehlerZusatz,
    geraet: gegenstelle.geraet, konto: gegenstelle.konto, geraete: gegenstelle.geraete,
    app_geraet: appGeraet, seite: erlaubteSeiten[0], browser: browserName(), version: VERSION,
  };
}

async function lokal(name) {
  return (await chrome.storage.local.get(name))[name];
}

async function tokenHolen() {
  if (KONFIG.token) return KONFIG.token;
  return (await lokal("token")) || "";
}

async function kontoHolen() {
  const k = await lokal("konto");
  return k && k.server && k.token ? k : null;
}

async function koppeln() {
  let a;
  try {
    a = await fetch("http://" + KONFIG.adresse + "/api/v1/erweiterung/koppeln", {
      method: "POST", headers: { "content-type": "application/json" }, body: "{}",
    });
  } catch (e) {
    return { art: "nicht_erreichbar" };
  }
  let j = null;
  try { j = await a.json(); } catch (e) { j = null; }
  if (j && typeof j.geraet === "string") appGeraet = Array.from(j.geraet).slice(0, 60).join("");
  if (a.ok && j && typeof j.token === "string" && j.token) {
    await chrome.storage.local.set({ token: j.token });
    return { art: "token", token: j.token };
  }
  if (a.status === 403 && j && j.fehler === "erweiterung_fremdes_geraet") return { art: "fremdes_geraet" };
  if (!j || j.fehler === undefined) return { art: "zu_alt" };
  return { art: "abgelehnt", status: a.status };
}

async function kontoKoppeln() {
  const gespeichert = await kontoHolen();
  const server = gespeichert ? gespeichert.server : erlaubteSeiten[0];
  let a;
  try {
    a = await fetch(server + "/api/v1/pc-erweiterung/koppeln", {
      method: "POST", credentials: "include",
      headers: { "x-zelta": "1", "content-type": "application/json" },
      body: JSON.stringify({ geraet: appGeraet }),
    });
  } catch (e) {
    return { art: "nicht_erreichbar" };
  }
  let j = null;
  try { j = await a.json(); } catch (e) { j = null; }
  if (a.ok && j && typeof j.token === "string" && j.token.startsWith("zxpr_")) {
    const konto = { server, token: j.token };
    await chrome.storage.local.set({ konto });
    return { art: "konto", konto };
  }
  return { art: a.status === 401 ? "nicht_angemeldet" : "abgelehnt", status: a.status };
}

// The account link is encrypted to every host but this machine itself.
function kontoAdresse(server) {
  const u = new URL(server);
  const lokalerHost = ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname);
  const schema = lokalerHost && u.protocol === "http:" ? "ws:" : "wss:";
  return schema + "//" + u.host + "/api/v1/pc-erweiterung/ws?token=";
}

function planeNeu() {
  const warten = wartezeit;
  wartezeit = Math.min(wartezeit * 2, 30000);
  setTimeout(verbinden, warten);
}

async function verbinden() {
  if (laeuft || (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING))) return;
  laeuft = true;
  try {
    const t = await tokenHolen();
    setzeZustand("verbindet");
    let weg, adresse;
    if (t) {
      weg = "app";
      grund = "";
      adresse = "ws://" + KONFIG.adresse + "/api/v1/erweiterung/ws?token=" + encodeURIComponent(t);
    } else {
      const k = await koppeln();
      if (k.art === "token") {
        weg = "app";
        grund = "";
        adresse = "ws://" + KONFIG.adresse + "/api/v1/erweiterung/ws?token=" + encodeURIComponent(k.token);
      } else if (k.art === "fremdes_geraet" || k.art === "nicht_erreichbar") {
        grund = k.art === "fremdes_geraet" ? "fremdes_geraet" : "app_fehlt";
        let konto = kontoNeu ? null : await kontoHolen();
        let kopplung = null;
        if (!konto) {
          kopplung = await kontoKoppeln();
          konto = kopplung.art === "konto" ? kopplung.konto : await kontoHolen();
        }
        kontoNeu = false;
        if (!konto) {
          if (kopplung && kopplung.art === "abgelehnt") setzeZustand("konto_noetig", "fehler_konto", kopplung.status);
          else setzeZustand("konto_noetig");
          planeNeu();
          return;
        }
        weg = "konto";
        adresse = kontoAdresse(konto.server) + encodeURIComponent(konto.token);
      } else if (k.art === "zu_alt") {
        setzeZustand("app_alt");
        planeNeu();
        return;
      } else {
        setzeZustand("fehler", "fehler_abgelehnt", k.status);
        planeNeu();
        return;
      }
    }
    modus = weg;
    warOffen = false;
    gegenstelle = { geraet: "", konto: "", geraete: [] };
    let sock;
    try {
      sock = new WebSocket(adresse);
    } catch (e) {
      setzeZustand("fehler", "fehler_ws", e && e.message ? e.message : String(e));
      planeNeu();
      return;
    }
    ws = sock;
    sock.onopen = () => {
      warOffen = true;
      wartezeit = 2000;
      setzeZustand("verbunden");
      sock.send(JSON.stringify({ typ: "hallo", browser: browserName(), version: VERSION, geraet: appGeraet }));
      if (pingUhr) clearInterval(pingUhr);
      pingUhr = setInterval(() => { try { sock.send(JSON.stringify({ typ: "ping" })); } catch (e) { /* next ping */ } }, 20000);
    };
    sock.onmessage = (ereignis) => {
      let m;
      try { m = JSON.parse(ereignis.data); } catch (e) { return; }
      try { behandeln(sock, m); } catch (e) { /* a broken message changes nothing */ }
    };
    sock.onclose = (ereignis) => schliessen(sock, weg, ereignis.code);
  } finally {
    laeuft = false;
  }
}

async function schliessen(sock, weg, code) {
  if (sock !== ws) return;
  if (pingUhr) { clearInterval(pingUhr); pingUhr = null; }
  gegenstelle = { geraet: "", konto: "", geraete: [] };
  ws = null;
  if (code === 4403) {
    await chrome.storage.local.remove("token");
    setzeZustand("getrennt");
  } else if (code === 4401) {
    if (weg === "konto") {
      await chrome.storage.local.remove("konto");
      setzeZustand("konto_noetig");
    } else if (KONFIG.token) {
      setzeZustand("fehler", "fehler_token_fest");
    } else {
      await chrome.storage.local.remove("token");
      setzeZustand("getrennt");
    }
  } else {
    setzeZustand(warOffen || weg === "konto" ? "getrennt" : "app_noetig");
  }
  planeNeu();
}

async function neuVerbinden() {
  for (let i = 0; i < 50 && laeuft; i++) await new Promise((r) => setTimeout(r, 100));
  const alt = ws;
  ws = null;
  if (pingUhr) { clearInterval(pingUhr); pingUhr = null; }
  if (alt) { alt.onclose = null; try { alt.close(); } catch (e) { /* already gone */ } }
  gegenstelle = { geraet: "", konto: "", geraete: [] };
  wartezeit = 2000;
  if (!KONFIG.token) await chrome.storage.local.remove("token");
  kontoNeu = true;
  await verbinden();
}

function text(wert, laenge) {
  return Array.from(String(wert)).slice(0, laenge).join("");
}

function gegenstelleLesen(m) {
  if (typeof m.geraet === "string") gegenstelle.geraet = text(m.geraet, 60);
  if (typeof m.konto === "string") gegenstelle.konto = text(m.konto, 120);
  if (Array.isArray(m.geraete))
    gegenstelle.geraete = m.geraete.slice(0, 20)
      .map((g) => ({ name: g && typeof g.name === "string" ? text(g.name, 60) : "", haupt: !!(g && g.haupt) }))
      .filter((g) => g.name);
}

function abzeichen() {
  chrome.action.setBadgeBackgroundColor({ color: "#2f7d4f" });
  chrome.action.setBadgeText({ text: "AI" });
  if (abzeichenUhr) clearTimeout(abzeichenUhr);
  abzeichenUhr = setTimeout(() => chrome.action.setBadgeText({ text: "" }), 8000);
}

async function behandeln(sock, m) {
  if (!m || typeof m !== "object") return;
  if (m.typ === "pong" || m.typ === "willkommen") return gegenstelleLesen(m);
  if (m.id === undefined || m.befehl === undefined) return;
  abzeichen();
  let antwort;
  try {
    const befehl = BEFEHLE[m.befehl];
    if (!befehl) throw new Error("Befehl unbekannt: " + m.befehl);
    antwort = { id: m.id, ok: true, ergebnis: await befehl(m) };
  } catch (e) {
    antwort = { id: m.id, ok: false, fehler: e && e.message ? e.message : String(e) };
  }
  try { sock.send(JSON.stringify(antwort)); } catch (e) { /* the link is gone */ }
}

// ---- the commands ----

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function tabInfo(t) {
  return { tab: t.id, fenster: t.windowId, titel: t.title || "", url: t.url || t.pendingUrl || "", aktiv: !!t.active };
}

function browserSeite(url) {
  const m = /^(chrome|edge|brave|about|devtools|chrome-extension):/i.exec(url || "");
  return m ? m[1] : null;
}

async function arbeitsTab() {
  const id = (await chrome.storage.session.get("arbeitsTab")).arbeitsTab;
  if (id === undefined || id === null) return null;
  try { return await chrome.tabs.get(id); } catch (e) { return null; }
}

function tabNummer(tab) {
  if (tab === undefined || tab === null || tab === "") return null;
  return Number(tab);
}

async function tabHolen(tab) {
  const nr = tabNummer(tab);
  if (nr !== null) return await chrome.tabs.get(nr);
  const arbeit = await arbeitsTab();
  if (arbeit) return arbeit;
  const [aktiv] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (aktiv) return aktiv;
  throw new Error("Kein Tab offen.");
}

function geladen(tabId, frist) {
  return new Promise((fertig) => {
    const uhr = setTimeout(() => { chrome.tabs.onUpdated.removeListener(hoeren); fertig(false); }, frist);
    function hoeren(id, aenderung) {
      if (id === tabId && aenderung.status === "complete") {
        clearTimeout(uhr);
        chrome.tabs.onUpdated.removeListener(hoeren);
        fertig(true);
      }
    }
    chrome.tabs.onUpdated.addListener(hoeren);
  });
}

async function imTabAusfuehren(tab, art, ziel, text, enter) {
  const schema = browserSeite(tab.url || tab.pendingUrl);
  if (schema) throw new Error("Auf Browser-Seiten (" + schema + ":) darf Zelta nicht lesen oder klicken.");
  const [r] = await chrome.scripting.executeScript({
    target: { tabId: tab.id }, func: imTab, args: [art, ziel || "", text || "", !!enter],
  });
  const erg = r && r.result;
  if (!erg) throw new Error("Seite nicht erreichbar (kein Ergebnis).");
  if (erg.fehler) throw new Error(erg.fehler);
  return erg;
}

// Whether the tab shows the site the credentials belong to: https and the host or one of its subdomains.
function seitePasst(url, seite) {
  if (typeof seite !== "string" || !seite) return false;
  let u;
  try { u = new URL(url); } catch (e) { return false; }
  const host = seite.toLowerCase().replace(/^https?:\/\//, "").split("/")[0].split(":")[0].replace(/\.$/, "");
  const h = u.hostname.toLowerCase().replace(/\.$/, "");
  return u.protocol === "https:" && !!host && (h === host || h.endsWith("." + host));
}

const BEFEHLE = {
  async tabs() {
    const tabs = await chrome.tabs.query({});
    const arbeit = await arbeitsTab();
    return { arbeitstab: arbeit ? arbeit.id : null, tabs: tabs.map(tabInfo) };
  },
  async oeffnen(m) {
    if (!m.url) throw new Error("url fehlt.");
    let tab;
    if (m.neu || (tabNummer(m.tab) === null && !(await arbeitsTab()))) {
      tab = await chrome.tabs.create({ url: "about:blank", active: true });
      await chrome.storage.session.set({ arbeitsTab: tab.id });
    } else {
      tab = await tabHolen(m.tab);
    }
    const warten = geladen(tab.id, 25000);
    await chrome.tabs.update(tab.id, { url: m.url, active: true });
    const fertig = await warten;
    return Object.assign(tabInfo(await chrome.tabs.get(tab.id)), { geladen: fertig });
  },
  async lesen(m) {
    const tab = await tabHolen(m.tab);
    return Object.assign(await imTabAusfuehren(tab, "lesen"), { tab: tab.id });
  },
  async klicken(m) {
    const tab = await tabHolen(m.tab);
    const erg = await imTabAusfuehren(tab, "klicken", m.ziel);
    await pause(700);
    return Object.assign(erg, tabInfo(await chrome.tabs.get(tab.id)));
  },
  async tippen(m) {
    const tab = await tabHolen(m.tab);
    return await imTabAusfuehren(tab, "tippen", m.ziel, m.text, m.enter);
  },
  async foto(m) {
    const tab = await tabHolen(m.tab);
    const info = tabInfo(tab);
    await chrome.tabs.update(tab.id, { active: true });
    await chrome.windows.update(tab.windowId, { focused: true });
    await pause(250);
    const bild = await chrome.tabs.captureVisibleTab(tab.windowId, { format: "png" });
    return Object.assign(info, { bild: bild.slice(bild.indexOf(",") + 1) });
  },
  async schliessen(m) {
    const tab = await tabHolen(m.tab);
    await chrome.tabs.remove(tab.id);
    return { geschlossen: tab.id };
  },
  async tab_waehlen(m) {
    const tab = await chrome.tabs.get(Number(m.tab));
    const info = tabInfo(tab);
    await chrome.tabs.update(tab.id, { active: true });
    await chrome.storage.session.set({ arbeitsTab: tab.id });
    return info;
  },
  async fuellen(m) {
    const tab = await tabHolen(m.tab);
    if (browserSeite(tab.url || tab.pendingUrl)) throw new Error("Auf Browser-Seiten darf Zelta nichts eintragen.");
    if (!seitePasst(tab.url || "", m.seite))
      throw new Error("Der Tab zeigt nicht die Seite, für die die Anmeldung gilt.");
    const [r] = await chrome.scripting.executeScript({
      target: { tabId: tab.id }, func: loginFuellen,
      args: [m.art || "", m.felder || {}, m.benutzer || "", m.passwort || "", m.code || ""],
    });
    const erg = r && r.result;
    if (!erg) throw new Error("Seite nicht erreichbar (kein Ergebnis).");
    if (erg.fehler) throw new Error(erg.fehler);
    return { feld: erg.feld || "", abgelehnt: !!erg.abgelehnt };
  },
};

// Runs inside the page: reads it, clicks or types.
function imTab(art, ziel, text, enter) {
  const sicht = (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none";
  };
  const klein = (t) => (t || "").trim().toLowerCase();
  const beschriftung = (el) => {
    const l = el.labels && el.labels[0];
    if (l) return l.innerText || l.textContent || "";
    return el.getAttribute("aria-label") || el.getAttribute("placeholder") || "";
  };
  const finde = (z) => {
    z = (z || "").trim();
    if (/^\d+$/.test(z)) {
      const el = document.querySelector('[data-zelta-nr="' + z + '"]');
      if (el) return el;
    }
    try { const el = document.querySelector(z); if (el) return el; } catch (e) { /* no selector */ }
    const w = klein(z);
    const alle = Array.from(document.querySelectorAll(
      "a,button,input,textarea,select,label,[role=button],[contenteditable=true]"));
    const inhalt = (el) => klein(el.innerText || el.textContent) || klein(el.value);
    for (const el of alle) if (el.tagName === "LABEL" && inhalt(el) === w) return el.control || el;
    for (const el of alle) if (el.tagName !== "LABEL" && inhalt(el) === w) return el;
    for (const el of alle)
      for (const a of ["name", "placeholder", "aria-label", "id"])
        if ((el.getAttribute(a) || "").toLowerCase() === w && el.hasAttribute(a)) return el;
    for (const el of alle) {
      const t = inhalt(el);
      if (t && t.includes(w)) return el.tagName === "LABEL" ? el.control || el : el;
    }
    return null;
  };
  const setzen = (el, wert) => {
    const proto = Object.getPrototypeOf(el);
    const d = Object.getOwnPropertyDescriptor(proto, "value");
    if (d && d.set) d.set.call(el, wert); else el.value = wert;
  };
  if (art === "lesen") {
    const elemente = [];
    const liste = Array.from(document.querySelectorAll(
      "a[href],button,input:not([type=hidden]),textarea,select,[role=button],[contenteditable=true]")).filter(sicht);
    liste.forEach((el, i) => {
      el.setAttribute("data-zelta-nr", String(i + 1));
      const typ = (el.getAttribute("type") || "").toLowerCase();
      const istLink = el.tagName === "A";
      const istKnopf = el.tagName === "BUTTON" || (el.tagName === "INPUT" && (typ === "submit" || typ === "button")) ||
        el.getAttribute("role") === "button";
      const sorte = istLink ? "Link" : istKnopf ? "Knopf" : "Feld";
      const label = beschriftung(el);
      const sichtbar = (el.innerText || "").trim();
      const t = sorte === "Feld" ? label : sichtbar || el.value || label;
      let wert = null;
      if (sorte === "Feld")
        wert = typ === "password" ? "(Passwort-Feld)" : String(el.value !== undefined ? el.value : el.textContent || "").slice(0, 200);
      elemente.push({
        nr: i + 1, art: sorte, text: (t || "").trim().slice(0, 80), name: el.getAttribute("name") || "",
        wert, href: istLink ? el.href : null,
      });
    });
    return {
      titel: document.title, url: location.href,
      text: document.body ? (document.body.innerText || "").slice(0, 20000) : "", elemente,
    };
  }
  if (art === "klicken") {
    const el = finde(ziel);
    if (!el) return { fehler: "Element nicht gefunden: " + ziel };
    el.scrollIntoView({ block: "center" });
    el.click();
    return { geklickt: ((el.innerText || el.value || el.tagName) + "").trim().slice(0, 80) };
  }
  if (art === "tippen") {
    const el = finde(ziel);
    if (!el) return { fehler: "Element nicht gefunden: " + ziel };
    if ((el.getAttribute("type") || "").toLowerCase() === "password")
      return { fehler: "Passwort-Feld: Passwörter tippt der Nutzer selbst." };
    el.scrollIntoView({ block: "center" });
    el.focus();
    if (el.isContentEditable) el.textContent = text; else setzen(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    if (enter) {
      for (const t of ["keydown", "keypress", "keyup"])
        el.dispatchEvent(new KeyboardEvent(t, { key: "Enter", code: "Enter", keyCode: 13, bubbles: true }));
      if (el.form) { try { el.form.requestSubmit(); } catch (e) { el.form.submit(); } }
    }
    return {
      feld: el.getAttribute("name") || el.id || el.getAttribute("placeholder") || el.tagName,
      wert: el.isContentEditable ? el.textContent : el.value,
    };
  }
  return { fehler: "Aktion unbekannt." };
}

// Runs inside the page: fills a sign-in form and sends it.
async function loginFuellen(art, felder, benutzer, passwort, code) {
  const sicht = (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none";
  };
  const waehle = (sel) => { if (!sel) return null; try { return document.querySelector(sel); } catch (e) { return null; } };
  const kandidaten = Array.from(document.querySelectorAll("input")).filter((el) => sicht(el) && !el.disabled);
  const typ = (el) => (el.getAttribute("type") || "").toLowerCase();
  const setzen = (el, wert) => {
    el.scrollIntoView({ block: "center" });
    el.focus();
    const d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value");
    if (d && d.set) d.set.call(el, wert); else el.value = wert;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const absenden = (el) => {
    const knopf = el.form && el.form.querySelector("button[type=submit],input[type=submit],button:not([type])");
    if (knopf) knopf.click();
    else if (el.form) { try { el.form.requestSubmit(); } catch (e) { el.form.submit(); } }
    else el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true }));
  };
  if (art === "code") {
    const feld = waehle(felder.code) ||
      kandidaten.find((el) => (el.getAttribute("autocomplete") || "").includes("one-time-code")) ||
      kandidaten.find((el) => ["text", "tel", "number", ""].includes(typ(el)) &&
        (el.inputMode === "numeric" || typ(el) === "tel" || typ(el) === "number"));
    if (!feld) return { fehler: "Code-Feld nicht gefunden." };
    setzen(feld, code);
    absenden(feld);
    await new Promise((r) => setTimeout(r, 3000));
    return { feld: feld.getAttribute("name") || feld.id || "", abgelehnt: feld.isConnected && sicht(feld) };
  }
  const pw = waehle(felder.passwort) || kandidaten.find((el) => typ(el) === "password");
  if (!pw) return { fehler: "Passwort-Feld nicht gefunden." };
  let nutzer = waehle(felder.benutzer);
  if (!nutzer) {
    const i = kandidaten.indexOf(pw);
    for (let j = (i < 0 ? kandidaten.length : i) - 1; j >= 0 && !nutzer; j--) {
      const el = kandidaten[j];
      const hinweis = el.getAttribute("autocomplete") || "";
      if (["text", "email", "tel", ""].includes(typ(el)) || hinweis.includes("username") || hinweis.includes("email"))
        nutzer = el;
    }
  }
  if (nutzer) setzen(nutzer, benutzer);
  setzen(pw, passwort);
  absenden(pw);
  return { feld: nutzer ? nutzer.getAttribute("name") || nutzer.id || "" : "", abgelehnt: false };
}

// ---- events ----

chrome.runtime.onStartup.addListener(verbinden);
chrome.runtime.onInstalled.addListener(verbinden);
chrome.alarms.create("wach", { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener((a) => { if (a.name === "wach") verbinden(); });

chrome.runtime.onMessage.addListener((m, absender, antworten) => {
  if (absender.id !== chrome.runtime.id || !m) return false;
  if (m.typ === "status") { antworten(stand()); return false; }
  if (m.typ === "verbinden") { verbinden(); antworten({ ok: true }); return false; }
  if (m.typ === "neu_verbinden") {
    neuVerbinden().catch(() => {}).finally(() => antworten(stand()));
    return true;
  }
  return false;
});

chrome.runtime.onMessageExternal.addListener((m, absender, antworten) => {
  if (!absender.origin || !erlaubteSeiten.includes(absender.origin) || !m) return false;
  if (m.typ === "status") { antworten(Object.assign({ id: chrome.runtime.id }, stand())); return false; }
  if (m.typ === "koppeln_konto" && typeof m.token === "string" && m.token.startsWith("zxpr_")) {
    chrome.storage.local.set({ konto: { server: absender.origin, token: m.token } }).then(() => {
      if (ws) try { ws.close(); } catch (e) { /* already closed */ }
      wartezeit = 500;
      setTimeout(verbinden, 300);
      antworten({ ok: true });
    });
    return true;
  }
  if (m.typ === "trennen_konto") {
    chrome.storage.local.remove("konto").then(() => {
      if (ws) try { ws.close(); } catch (e) { /* already closed */ }
      antworten({ ok: true });
    });
    return true;
  }
  return false;
});

verbinden();
