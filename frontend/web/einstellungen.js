// The settings page: model providers (state, base addresses), own subscriptions and API keys, MCP
// servers, the browser extension (its state; on the desktop its folder and the browser start, on a
// server the package and the Windows app to download), and the account (name, language, theme,
// password, second factor, passkeys, aliases).
// Every refusal of the server is shown as it comes; secrets go into password fields and are never
// shown again (the server answers them masked).
import { aendern, anfrage, holen, loeschen, senden } from './api.js';
import { anbieterName, zugangText } from './chat.js';
import { el, leeren, zeitKurz } from './dom.js';
import qrcode from './lib/qrcode.js';
import { passkeyAnlegen, passkeysMoeglich } from './passkey.js';
import { fehlerText, hat, sprache, t } from './texte.js';

const ABO_ANBIETER = ['claude', 'openai', 'xai', 'gemini', 'openrouter', 'engine', 'duvavazudi'];
const SUCHE_TAKT_MS = 2000;
const SUCHE_DAUER_MS = 30000;

function feld(typ, daten, extra = {}) {
  return el('input', { type: typ, klasse: 'feld', ...extra, [`data-${daten}`]: true });
}

function zeile(beschriftung, eingabe) {
  return el('label', { klasse: 'einst-feld' }, el('span', {}, beschriftung), eingabe);
}

function abschnitt(name, titel, ...inhalt) {
  return el('section', { klasse: 'einst-abschnitt karte', 'data-abschnitt': name, id: `einst-${name}` }, el('h2', {}, titel), ...inhalt);
}

// The answer line of one action: the server's text on refusal, the page's own on success.
function meldeZeile(daten) {
  return el('p', { klasse: 'einst-meldung', role: 'status', [`data-${daten}`]: true, hidden: true });
}

function melden(zeileEl, text, fehler = false) {
  zeileEl.textContent = text;
  zeileEl.hidden = !text;
  zeileEl.classList.toggle('fehler-text', fehler);
}

// Runs a request; its refusal lands in the given line and makes the result undefined.
async function versuchen(zeileEl, arbeit) {
  melden(zeileEl, '');
  try {
    return await arbeit();
  } catch (e) {
    if (e.status === 401) throw e;
    melden(zeileEl, fehlerText(e), true);
    return undefined;
  }
}

// A byte count as the page's language writes it: bytes, kB or MB with one decimal.
function groesseText(bytes) {
  const n = Number(bytes) || 0;
  const zahl = (x) => x.toLocaleString(sprache() === 'en' ? 'en' : 'de', { maximumFractionDigits: 1 });
  if (n < 1000) return t('erw.bytes', { zahl: zahl(n) });
  if (n < 1000 * 1000) return `${zahl(n / 1000)} kB`;
  return `${zahl(n / 1000 / 1000)} MB`;
}

function qrBild(text) {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  const n = code.getModuleCount();
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `-4 -4 ${n + 8} ${n + 8}`);
  svg.setAttribute('class', 'qr');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', t('konto.zf_qr'));
  const grund = document.createElementNS(ns, 'rect');
  for (const [k, v] of Object.entries({ x: -4, y: -4, width: n + 8, height: n + 8, fill: '#fff' })) grund.setAttribute(k, v);
  svg.append(grund);
  let pfad = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (code.isDark(r, c)) pfad += `M${c} ${r}h1v1h-1z`;
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', pfad);
  p.setAttribute('fill', '#000');
  svg.append(p);
  return svg;
}

export class EinstellungsAnsicht {
  // u: { ich, meldung(fehler), kontoAendern(aenderung), zurueck(), ichNeu(ich) }
  constructor(wurzel, u) {
    this.wurzel = wurzel;
    this.u = u;
    this.suche = null;
  }

  get konto() {
    return this.u.ich?.konto ?? {};
  }

  // A read of one section's data; a failure is shown as a notice and gives null.
  async lesen(pfad) {
    try {
      return await holen(pfad);
    } catch (e) {
      this.u.meldung(e);
      return null;
    }
  }

  async zeigen() {
    clearTimeout(this.suche);
    const kopf = el(
      'header',
      { klasse: 'chat-kopf' },
      el('button', { type: 'button', klasse: 'knopf still klein nur-schmal', 'data-einst-zurueck': true, title: t('chat.liste'), 'aria-label': t('chat.liste'), bei_click: () => this.u.zurueck() }, '☰'),
      el('h1', {}, t('einst.titel')),
    );
    const inhalt = el('nav', { klasse: 'einst-sprung knopf-reihe', 'aria-label': t('einst.titel') });
    for (const [name, titel] of [['modelle', 'einst.modelle'], ['abos', 'einst.abos'], ['mcp', 'einst.mcp'], ['erweiterung', 'erw.kurz'], ['konto', 'einst.konto']]) {
      inhalt.append(el('a', { href: `#einst-${name}`, klasse: 'knopf still klein', bei_click: (e) => (e.preventDefault(), this.wurzel.querySelector(`#einst-${name}`)?.scrollIntoView()) }, t(titel)));
    }
    this.modelleEl = abschnitt('modelle', t('einst.modelle'), el('p', { klasse: 'leise' }, t('allg.laedt')));
    this.abosEl = abschnitt('abos', t('einst.abos'), el('p', { klasse: 'leise' }, t('allg.laedt')));
    this.mcpEl = abschnitt('mcp', t('einst.mcp'), el('p', { klasse: 'leise' }, t('allg.laedt')));
    this.erweiterungEl = abschnitt('erweiterung', t('erw.titel'), el('p', { klasse: 'leise' }, t('allg.laedt')));
    this.kontoEl = abschnitt('konto', t('einst.konto'));
    leeren(this.wurzel).append(kopf, el('div', { klasse: 'einst-seite' }, inhalt, this.modelleEl, this.abosEl, this.mcpEl, this.erweiterungEl, this.kontoEl));
    this.kontoZeigen();
    await Promise.all([this.modelleZeigen(), this.abosZeigen(), this.mcpZeigen(), this.erweiterungZeigen()]);
  }

  // ------------------------------------------------------------------ model providers

  async modelleZeigen() {
    let katalog = [];
    let einstellungen = null;
    try {
      katalog = (await holen('/api/v1/modelle')).anbieter || [];
      if (this.konto.hauptnutzer) einstellungen = (await holen('/api/v1/modelle/einstellungen')).anbieter || [];
    } catch (e) {
      this.u.meldung(e);
      return;
    }
    const liste = el('div', { klasse: 'einst-liste' });
    const namen = einstellungen ? einstellungen.map((e) => e.anbieter) : katalog.filter((e) => !e.lokal).map((e) => e.anbieter);
    for (const anbieter of namen) {
      const eintrag = katalog.find((e) => !e.lokal && e.anbieter === anbieter);
      liste.append(this.anbieterZeile(anbieter, eintrag, einstellungen?.find((e) => e.anbieter === anbieter)));
    }
    for (const e of katalog.filter((x) => x.lokal)) {
      liste.append(el('div', { klasse: 'einst-zeile', 'data-lokales-modell': e.lokal_modell }, el('strong', {}, e.namen?.[e.lokal_modell] || e.lokal_modell), el('span', { klasse: 'leise' }, zugangText(e))));
    }
    leeren(this.modelleEl).append(el('h2', {}, t('einst.modelle')), el('p', { klasse: 'leise' }, t('einst.modelle_text')), liste);
    return katalog;
  }

  anbieterZeile(anbieter, eintrag, einstellung) {
    const stand = eintrag
      ? eintrag.verfuegbar
        ? el('span', { klasse: 'zustand gut', 'data-anbieter-zustand': 'verfuegbar' }, t('einst.verfuegbar'), eintrag.modelle?.length ? ` · ${t('einst.modelle_zahl', { zahl: eintrag.modelle.length })}` : '')
        : el('span', { klasse: 'zustand', 'data-anbieter-zustand': eintrag.zugang }, zugangText(eintrag))
      : el('span', { klasse: 'zustand', 'data-anbieter-zustand': 'nicht_gefunden' }, anbieter === 'lokal' ? t('einst.lokal_nicht_gefunden') : t('einst.nicht_da'));
    const zeileEl = el(
      'div',
      { klasse: 'einst-zeile anbieter', 'data-anbieter-zeile': anbieter },
      el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, anbieterName(eintrag || { anbieter })), stand),
    );
    if (anbieter === 'lokal') zeileEl.append(el('p', { klasse: 'leise klein' }, t('einst.lokal_text')));
    if (!einstellung) return zeileEl;
    const adresse = feld('url', 'basis', { value: einstellung.basis && einstellung.basis !== einstellung.basis_standard ? einstellung.basis : '', placeholder: einstellung.basis_standard || 'http://127.0.0.1:8080/v1', 'aria-label': t('einst.basis') });
    const antwort = meldeZeile('basis-meldung');
    const speichern = el(
      'button',
      {
        type: 'button',
        klasse: 'knopf',
        'data-basis-speichern': true,
        bei_click: async () => {
          const ok = await versuchen(antwort, () => anfrage('PUT', '/api/v1/modelle/einstellungen', { anbieter, basis: adresse.value.trim() }));
          if (ok === undefined) return;
          melden(antwort, t('einst.gespeichert'));
          if (anbieter === 'lokal') this.lokalSuchen(antwort);
        },
      },
      t('allg.speichern'),
    );
    zeileEl.append(zeile(t('einst.basis'), el('div', { klasse: 'feld-zeile' }, adresse, speichern)), antwort);
    return zeileEl;
  }

  // The server looks for the local model server again only now and then: after a new address the
  // page asks the catalogue until the server shows up or the wait is over.
  lokalSuchen(antwort) {
    const bis = Date.now() + SUCHE_DAUER_MS;
    melden(antwort, t('einst.lokal_sucht'));
    const runde = async () => {
      if (!this.wurzel.isConnected) return;
      let katalog;
      try {
        katalog = (await holen('/api/v1/modelle')).anbieter || [];
      } catch (e) {
        this.u.meldung(e);
        return;
      }
      if (katalog.some((e) => e.anbieter === 'lokal' && e.verfuegbar)) {
        await this.modelleZeigen();
        const neu = this.modelleEl.querySelector('[data-anbieter-zeile="lokal"] [data-basis-meldung]');
        if (neu) melden(neu, t('einst.lokal_gefunden'));
        return;
      }
      if (Date.now() > bis) {
        melden(antwort, t('einst.lokal_nicht_erreicht'), true);
        return;
      }
      this.suche = setTimeout(runde, SUCHE_TAKT_MS);
    };
    runde();
  }

  // ------------------------------------------------------------------ subscriptions and keys

  async abosZeigen() {
    const daten = await this.lesen('/api/v1/abos');
    if (!daten) return;
    const liste = el('div', { klasse: 'einst-liste', 'data-abo-liste': true });
    if (!daten.abos?.length) liste.append(el('p', { klasse: 'leise' }, t('einst.abos_leer')));
    for (const a of daten.abos || []) liste.append(this.aboZeile(a));
    leeren(this.abosEl).append(el('h2', {}, t('einst.abos')), el('p', { klasse: 'leise' }, t('einst.abos_text')), liste, this.aboFormular());
  }

  aboZeile(a) {
    const antwort = meldeZeile('abo-meldung');
    const knoepfe = el('div', { klasse: 'knopf-reihe' });
    if (a.art === 'abo') {
      knoepfe.append(
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf klein',
            'data-abo-anmelden': a.id,
            bei_click: async () => {
              const r = await versuchen(antwort, () => senden(`/api/v1/abos/${encodeURIComponent(a.id)}/anmelden`));
              if (r?.seite) window.open(r.seite, '_blank', 'noopener');
            },
          },
          t('einst.abo_anmelden'),
        ),
      );
    }
    knoepfe.append(
      el(
        'button',
        {
          type: 'button',
          klasse: 'knopf warn klein',
          'data-abo-loeschen': a.id,
          bei_click: async () => {
            if (!window.confirm(t('einst.abo_loeschen_frage', { name: a.bezeichnung }))) return;
            if ((await versuchen(antwort, () => loeschen(`/api/v1/abos/${encodeURIComponent(a.id)}`))) !== undefined) this.abosZeigen();
          },
        },
        t('allg.loeschen'),
      ),
    );
    const merkmale = [anbieterName({ anbieter: a.anbieter }), t(a.art === 'api' ? 'einst.art_api' : 'einst.art_abo'), a.zugang_gesetzt ? t('einst.zugang_da') : t('einst.zugang_fehlt')];
    if (a.neu_anmelden) merkmale.push(t('einst.neu_anmelden'));
    if (!a.aktiv) merkmale.push(t('einst.inaktiv'));
    return el('div', { klasse: 'einst-zeile', 'data-abo': a.id }, el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, a.bezeichnung), el('span', { klasse: 'leise' }, merkmale.join(' · '))), knoepfe, antwort);
  }

  aboFormular() {
    const anbieter = el('select', { klasse: 'feld', 'data-abo-anbieter': true }, ABO_ANBIETER.map((a) => el('option', { value: a }, anbieterName({ anbieter: a }))));
    const art = el('select', { klasse: 'feld', 'data-abo-art': true }, el('option', { value: 'api' }, t('einst.art_api')), el('option', { value: 'abo' }, t('einst.art_abo')));
    const name = feld('text', 'abo-name', { maxlength: 60 });
    const zugang = feld('password', 'abo-zugang', { autocomplete: 'off' });
    const antwort = meldeZeile('abo-neu-meldung');
    return el(
      'form',
      {
        klasse: 'einst-formular',
        'data-abo-neu': true,
        bei_submit: async (e) => {
          e.preventDefault();
          const koerper = { anbieter: anbieter.value, art: art.value, bezeichnung: name.value };
          if (zugang.value) koerper.zugang = zugang.value;
          if ((await versuchen(antwort, () => senden('/api/v1/abos', koerper))) === undefined) return;
          zugang.value = '';
          await this.abosZeigen();
          this.modelleZeigen();
        },
      },
      el('h3', {}, t('einst.abo_neu')),
      zeile(t('einst.anbieter'), anbieter),
      zeile(t('einst.art'), art),
      zeile(t('einst.bezeichnung'), name),
      zeile(t('einst.zugang'), zugang),
      el('button', { type: 'submit', klasse: 'knopf haupt', 'data-abo-anlegen': true }, t('einst.anlegen')),
      antwort,
    );
  }

  // ------------------------------------------------------------------ MCP servers

  async mcpZeigen() {
    const daten = await this.lesen('/api/v1/mcp');
    if (!daten) return;
    const liste = el('div', { klasse: 'einst-liste', 'data-mcp-liste': true });
    if (!daten.server?.length) liste.append(el('p', { klasse: 'leise' }, t('einst.mcp_leer')));
    for (const s of daten.server || []) liste.append(this.mcpZeile(s));
    leeren(this.mcpEl).append(el('h2', {}, t('einst.mcp')), liste, this.mcpFormular(daten.darf_stdio));
  }

  mcpZeile(s) {
    const antwort = meldeZeile('mcp-meldung');
    const zustand = el('span', { klasse: 'leise', 'data-mcp-zustand': s.zustand }, [t(`einst.mcp_zustand.${s.zustand}`), s.meldung].filter(Boolean).join(' · '));
    const werkzeuge = el('div', { klasse: 'mcp-werkzeuge' });
    for (const w of s.werkzeuge || []) {
      if (!w.name) continue;
      const schalter = el('input', {
        type: 'checkbox',
        checked: w.an,
        'data-mcp-werkzeug': w.name,
        bei_change: async (e) => {
          const an = e.target.checked;
          const neu = await versuchen(antwort, () => aendern(`/api/v1/mcp/${encodeURIComponent(s.id)}`, { werkzeug: w.name, an }));
          if (neu === undefined) e.target.checked = !an;
        },
      });
      werkzeuge.append(el('label', { klasse: 'schalter' }, schalter, el('code', {}, w.name), w.beschreibung ? el('span', { klasse: 'leise' }, w.beschreibung) : null));
    }
    const zeileEl = el(
      'div',
      { klasse: 'einst-zeile', 'data-mcp': s.id, 'data-mcp-name': s.name },
      el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, s.name), el('code', { klasse: 'leise' }, s.art === 'http' ? s.adresse : (s.befehl || []).join(' '))),
      zustand,
      werkzeuge,
      el(
        'div',
        { klasse: 'knopf-reihe' },
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf klein',
            'data-mcp-testen': s.id,
            bei_click: async (e) => {
              e.target.disabled = true;
              const r = await versuchen(antwort, () => senden(`/api/v1/mcp/${encodeURIComponent(s.id)}/testen`));
              e.target.disabled = false;
              if (r === undefined) return;
              const neu = this.mcpZeile(r);
              zeileEl.replaceWith(neu);
              melden(neu.querySelector('[data-mcp-meldung]'), [r.ok ? t('einst.mcp_ok') : t('einst.mcp_fehler'), r.meldung].filter(Boolean).join(': '), !r.ok);
              neu.querySelector('[data-mcp-meldung]').dataset.ok = r.ok ? '1' : '0';
            },
          },
          t('einst.testen'),
        ),
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf warn klein',
            'data-mcp-loeschen': s.id,
            bei_click: async () => {
              if (!window.confirm(t('einst.mcp_loeschen_frage', { name: s.name }))) return;
              if ((await versuchen(antwort, () => loeschen(`/api/v1/mcp/${encodeURIComponent(s.id)}`))) !== undefined) this.mcpZeigen();
            },
          },
          t('allg.loeschen'),
        ),
      ),
      antwort,
    );
    return zeileEl;
  }

  mcpFormular(darfStdio) {
    const name = feld('text', 'mcp-name', { maxlength: 40 });
    const art = el('select', { klasse: 'feld', 'data-mcp-art': true }, el('option', { value: 'http' }, t('einst.mcp_http')), darfStdio ? el('option', { value: 'stdio' }, t('einst.mcp_stdio')) : null);
    const ziel = feld('text', 'mcp-ziel', { placeholder: 'https://…/mcp' });
    art.addEventListener('change', () => (ziel.placeholder = art.value === 'http' ? 'https://…/mcp' : 'node server.js'));
    const antwort = meldeZeile('mcp-neu-meldung');
    return el(
      'form',
      {
        klasse: 'einst-formular',
        'data-mcp-neu': true,
        bei_submit: async (e) => {
          e.preventDefault();
          const koerper = { name: name.value.trim(), art: art.value };
          if (art.value === 'http') koerper.adresse = ziel.value.trim();
          else koerper.befehl = ziel.value.trim();
          if ((await versuchen(antwort, () => senden('/api/v1/mcp', koerper))) !== undefined) this.mcpZeigen();
        },
      },
      el('h3', {}, t('einst.mcp_neu')),
      zeile(t('einst.mcp_name'), name),
      zeile(t('einst.art'), art),
      zeile(t('einst.mcp_ziel'), ziel),
      el('button', { type: 'submit', klasse: 'knopf haupt', 'data-mcp-anlegen': true }, t('einst.anlegen')),
      antwort,
    );
  }

  // ------------------------------------------------------------------ browser extension

  // The section is drawn anew from each status object; the desktop's two actions answer one too,
  // so their result shows without a second read. `hinweis` is the line of the last action.
  async erweiterungZeigen(status = null, hinweis = null) {
    status ??= await this.lesen('/api/v1/browser-erweiterung/status');
    if (!status) return;
    const geraet = status.ort === 'geraet';
    const antwort = meldeZeile('erw-meldung');
    // On a server no extension links to it directly: what counts there is the account's extension,
    // linked to the account or through the user's desktop app.
    const stand = geraet ? status : await this.lesen('/api/v1/pc-erweiterung/status');
    const inhalt = [el('h2', {}, t('erw.titel')), el('p', { klasse: 'leise' }, t(geraet ? 'erw.text_geraet' : 'erw.text_server'))];
    if (stand) inhalt.push(this.erweiterungStand(stand));
    if (geraet) inhalt.push(...this.erweiterungAmGeraet(status, antwort));
    inhalt.push(
      el('div', { klasse: 'knopf-reihe' }, el('button', { type: 'button', klasse: 'knopf still klein', 'data-erw-pruefen': true, bei_click: () => this.erweiterungZeigen() }, t('erw.pruefen'))),
      antwort,
    );
    const downloads = geraet ? null : el('div', { klasse: 'einst-liste', 'data-erw-downloads': true });
    if (downloads) inhalt.push(downloads);
    leeren(this.erweiterungEl).append(...inhalt);
    if (hinweis) melden(antwort, hinweis);
    if (downloads) await this.downloadsZeigen(downloads);
  }

  erweiterungStand(s) {
    const wort = s.zustand || 'nicht_installiert';
    // A word the desktop app reports that the page does not know is shown as it comes.
    const teile = [hat(`erw.zustand.${wort}`) ? t(`erw.zustand.${wort}`) : wort];
    if (wort === 'verbunden') teile.push([s.browser, s.version].filter(Boolean).join(' '));
    const zeileEl = el(
      'div',
      { klasse: 'einst-zeile', 'data-erw-stand': wort },
      el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, t('erw.kurz')), el('span', { klasse: wort === 'verbunden' ? 'zustand gut' : 'zustand', 'data-erw-zustand': true }, teile.filter(Boolean).join(' · '))),
    );
    if (s.fehler) zeileEl.append(el('p', { klasse: 'fehler-text', 'data-erw-fehler': true }, s.fehler));
    return zeileEl;
  }

  // On the desktop: the folder the extension is written to, one button that writes it, and one per
  // browser found that also starts that browser on its extensions page.
  erweiterungAmGeraet(s, antwort) {
    const handeln = async (knopf, arbeit, hinweis) => {
      knopf.disabled = true;
      const neu = await versuchen(antwort, arbeit);
      knopf.disabled = false;
      if (neu) await this.erweiterungZeigen(neu, hinweis);
    };
    const vorbereiten = el(
      'button',
      {
        type: 'button',
        klasse: 'knopf',
        'data-erw-vorbereiten': true,
        bei_click: (e) => handeln(e.currentTarget, () => senden('/api/v1/browser-erweiterung/vorbereiten'), t('erw.vorbereitet')),
      },
      t('erw.vorbereiten'),
    );
    const knoepfe = el('div', { klasse: 'knopf-reihe' }, vorbereiten);
    for (const b of s.gefunden || []) {
      knoepfe.append(
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf',
            'data-erw-oeffnen': b.id,
            bei_click: (e) => handeln(e.currentTarget, () => senden('/api/v1/browser-erweiterung/oeffnen', { browser: b.id }), t('erw.geoeffnet', { name: b.name })),
          },
          t('erw.oeffnen', { name: b.name }),
        ),
      );
    }
    const teile = [
      el('div', { klasse: 'einst-zeile' }, el('span', { klasse: 'leise klein' }, t('erw.ordner')), el('code', { 'data-erw-ordner': true }, s.ordner || '')),
      el('p', { klasse: 'leise klein' }, t('erw.anleitung')),
      knoepfe,
    ];
    if (!s.gefunden?.length) teile.push(el('p', { klasse: 'leise klein', 'data-erw-kein-browser': true }, t('erw.kein_browser')));
    return teile;
  }

  // On a server: the packed extension and, when the server carries one, the Windows app.
  async downloadsZeigen(liste) {
    const [paket, app] = await Promise.all([this.lesen('/api/v1/pc-erweiterung/info'), this.lesen('/api/v1/app/windows')]);
    const eintrag = (daten, titel, merkmal) =>
      el(
        'div',
        { klasse: 'einst-zeile', [`data-${merkmal}`]: true },
        el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, titel), el('span', { klasse: 'leise', 'data-groesse': daten.groesse }, [t('erw.version', { version: daten.version }), groesseText(daten.groesse)].join(' · '))),
        el('a', { klasse: 'knopf', href: daten.adresse, download: daten.datei, 'data-datei': daten.datei }, t('erw.laden', { datei: daten.datei })),
      );
    if (paket?.adresse) liste.append(eintrag(paket, t('erw.paket'), 'erw-paket'), el('p', { klasse: 'leise klein' }, t('erw.paket_text')));
    if (app?.version != null && app.adresse) liste.append(eintrag(app, t('erw.app'), 'erw-app'));
  }

  // ------------------------------------------------------------------ account

  kontoZeigen() {
    const k = this.konto;
    const name = feld('text', 'konto-name', { value: k.anzeigename || '', maxlength: 80 });
    const nameAntwort = meldeZeile('konto-name-meldung');
    const sprachWahl = el(
      'select',
      { klasse: 'feld', 'data-konto-sprache': true, bei_change: (e) => this.u.kontoAendern({ sprache: e.target.value }) },
      el('option', { value: 'de', selected: k.sprache !== 'en' }, 'Deutsch'),
      el('option', { value: 'en', selected: k.sprache === 'en' }, 'English'),
    );
    const themaWahl = el(
      'select',
      { klasse: 'feld', 'data-konto-thema': true, bei_change: (e) => this.u.kontoAendern({ thema: e.target.value }) },
      el('option', { value: 'dunkel', selected: k.thema !== 'hell' }, t('thema.dunkel')),
      el('option', { value: 'hell', selected: k.thema === 'hell' }, t('thema.hell')),
    );
    leeren(this.kontoEl).append(
      el('h2', {}, t('einst.konto')),
      el('p', { klasse: 'leise' }, k.email || ''),
      el(
        'form',
        {
          klasse: 'einst-formular',
          bei_submit: async (e) => {
            e.preventDefault();
            const ich = await versuchen(nameAntwort, () => aendern('/api/v1/ich', { anzeigename: name.value }));
            if (ich?.konto) {
              this.u.ichNeu(ich);
              melden(nameAntwort, t('einst.gespeichert'));
            }
          },
        },
        zeile(t('konto.name'), el('div', { klasse: 'feld-zeile' }, name, el('button', { type: 'submit', klasse: 'knopf', 'data-konto-name-speichern': true }, t('allg.speichern')))),
        nameAntwort,
      ),
      zeile(t('allg.sprache'), sprachWahl),
      zeile(t('konto.thema'), themaWahl),
      this.passwortFormular(),
      el('div', { klasse: 'einst-block', 'data-zweifaktor-block': true }),
      el('div', { klasse: 'einst-block', 'data-passkey-block': true }),
      el('div', { klasse: 'einst-block', 'data-alias-block': true }),
    );
    this.zweifaktorZeigen();
    this.passkeysZeigen();
    this.aliaseZeigen();
  }

  passwortFormular() {
    const alt = feld('password', 'pw-alt', { autocomplete: 'current-password' });
    const neu = feld('password', 'pw-neu', { autocomplete: 'new-password' });
    const antwort = meldeZeile('pw-meldung');
    return el(
      'form',
      {
        klasse: 'einst-formular',
        'data-passwort-form': true,
        bei_submit: async (e) => {
          e.preventDefault();
          if ((await versuchen(antwort, () => senden('/api/v1/ich/passwort', { alt: alt.value, neu: neu.value }))) === undefined) return;
          alt.value = '';
          neu.value = '';
          melden(antwort, t('konto.pw_geaendert'));
        },
      },
      el('h3', {}, t('konto.passwort')),
      zeile(t('konto.pw_alt'), alt),
      zeile(t('konto.pw_neu'), neu),
      el('button', { type: 'submit', klasse: 'knopf', 'data-pw-speichern': true }, t('konto.pw_aendern')),
      antwort,
    );
  }

  async ichNeuLaden() {
    const ich = await this.lesen('/api/v1/ich');
    if (!ich) return;
    this.u.ichNeu(ich);
    this.u.ich = ich;
  }

  zweifaktorZeigen(start = null, codes = null) {
    const block = this.kontoEl.querySelector('[data-zweifaktor-block]');
    const antwort = meldeZeile('zf-meldung');
    const code = feld('text', 'zf-code', { inputmode: 'numeric', autocomplete: 'one-time-code', 'aria-label': t('zweifaktor.code') });
    const inhalt = [el('h3', {}, t('konto.zweifaktor'))];
    if (codes) {
      inhalt.push(el('p', {}, t('konto.zf_codes')), el('pre', { klasse: 'ersatz-codes', 'data-ersatz-codes': true }, codes.join('\n')));
    }
    if (this.konto.zweifaktor) {
      inhalt.push(
        el('p', { 'data-zf-stand': 'an' }, t('konto.zf_an')),
        el(
          'form',
          {
            klasse: 'feld-zeile',
            bei_submit: async (e) => {
              e.preventDefault();
              if ((await versuchen(antwort, () => senden('/api/v1/ich/zweifaktor/aus', { code: code.value.trim() }))) === undefined) return;
              await this.ichNeuLaden();
              this.zweifaktorZeigen();
            },
          },
          code,
          el('button', { type: 'submit', klasse: 'knopf warn', 'data-zf-aus': true }, t('konto.zf_ausschalten')),
        ),
      );
    } else if (start) {
      inhalt.push(
        el('p', {}, t('konto.zf_scannen')),
        qrBild(start.otpauth),
        el('p', { klasse: 'leise klein' }, t('konto.zf_geheimnis'), ' ', el('code', { 'data-zf-geheimnis': true }, start.geheimnis)),
        el(
          'form',
          {
            klasse: 'feld-zeile',
            bei_submit: async (e) => {
              e.preventDefault();
              const r = await versuchen(antwort, () => senden('/api/v1/ich/zweifaktor/bestaetigen', { code: code.value.trim() }));
              if (r === undefined) return;
              await this.ichNeuLaden();
              this.zweifaktorZeigen(null, r.ersatz_codes || []);
            },
          },
          code,
          el('button', { type: 'submit', klasse: 'knopf haupt', 'data-zf-bestaetigen': true }, t('zweifaktor.knopf')),
        ),
      );
    } else {
      inhalt.push(
        el('p', { 'data-zf-stand': 'aus' }, t('konto.zf_aus')),
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf',
            'data-zf-start': true,
            bei_click: async () => {
              const r = await versuchen(antwort, () => senden('/api/v1/ich/zweifaktor/start'));
              if (r) this.zweifaktorZeigen(r);
            },
          },
          t('konto.zf_einschalten'),
        ),
      );
    }
    leeren(block).append(...inhalt, antwort);
  }

  async passkeysZeigen() {
    const block = this.kontoEl.querySelector('[data-passkey-block]');
    const antwort = meldeZeile('pk-meldung');
    const liste = (await this.lesen('/api/v1/passkeys'))?.passkeys || [];
    const name = feld('text', 'pk-name', { maxlength: 60, placeholder: t('konto.pk_name'), 'aria-label': t('konto.pk_name') });
    const zeilen = liste.map((p) =>
      el(
        'div',
        { klasse: 'einst-zeile', 'data-passkey': p.id },
        el('div', { klasse: 'einst-zeile-kopf' }, el('strong', {}, p.name), el('span', { klasse: 'leise' }, p.zuletzt_at ? t('konto.pk_zuletzt', { zeit: zeitKurz(p.zuletzt_at) }) : t('konto.pk_nie'))),
        el(
          'button',
          {
            type: 'button',
            klasse: 'knopf warn klein',
            'data-passkey-loeschen': p.id,
            bei_click: async () => {
              if ((await versuchen(antwort, () => loeschen(`/api/v1/passkeys/${encodeURIComponent(p.id)}`))) !== undefined) this.passkeysZeigen();
            },
          },
          t('allg.loeschen'),
        ),
      ),
    );
    const anlegen = passkeysMoeglich()
      ? el(
          'form',
          {
            klasse: 'feld-zeile',
            bei_submit: async (e) => {
              e.preventDefault();
              const r = await versuchen(antwort, () => passkeyAnlegen(name.value.trim()));
              if (r) this.passkeysZeigen();
            },
          },
          name,
          el('button', { type: 'submit', klasse: 'knopf', 'data-passkey-neu': true }, t('konto.pk_neu')),
        )
      : el('p', { klasse: 'leise' }, t('konto.pk_nicht_moeglich'));
    leeren(block).append(el('h3', {}, t('konto.passkeys')), ...(zeilen.length ? zeilen : [el('p', { klasse: 'leise' }, t('konto.pk_leer'))]), anlegen, antwort);
  }

  async aliaseZeigen() {
    const block = this.kontoEl.querySelector('[data-alias-block]');
    const antwort = meldeZeile('alias-meldung');
    const liste = (await this.lesen('/api/v1/ich/alias'))?.alias || [];
    const neu = feld('text', 'alias-neu', { maxlength: 60, 'aria-label': t('konto.alias_neu') });
    leeren(block).append(
      el('h3', {}, t('konto.aliase')),
      el('p', { klasse: 'leise' }, t('konto.aliase_text')),
      ...liste.map((a) =>
        el(
          'div',
          { klasse: 'einst-zeile', 'data-alias': a },
          el('code', {}, a),
          el(
            'button',
            {
              type: 'button',
              klasse: 'knopf warn klein',
              'data-alias-loeschen': a,
              bei_click: async () => {
                if ((await versuchen(antwort, () => loeschen(`/api/v1/ich/alias/${encodeURIComponent(a)}`))) !== undefined) this.aliaseZeigen();
              },
            },
            t('allg.entfernen'),
          ),
        ),
      ),
      el(
        'form',
        {
          klasse: 'feld-zeile',
          bei_submit: async (e) => {
            e.preventDefault();
            if ((await versuchen(antwort, () => senden('/api/v1/ich/alias', { alias: neu.value.trim() }))) !== undefined) this.aliaseZeigen();
          },
        },
        neu,
        el('button', { type: 'submit', klasse: 'knopf', 'data-alias-anlegen': true }, t('konto.alias_anlegen')),
      ),
      antwort,
    );
  }
}
