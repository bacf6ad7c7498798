// The web client: sign-in (password and second step), chat list with search, create, rename, pin
// and delete, the chat view, the event stream, and the account's language and theme.
import { ApiFehler, aendern, holen, loeschen, senden } from './api.js';
import { ChatAnsicht } from './chat.js';
import { el, leeren, zeitKurz } from './dom.js';
import { fehlerText, spracheSetzen, t, texteEinsetzen } from './texte.js';

const app = document.getElementById('app');
const zustand = {
  ich: null,
  chats: [],
  suche: '',
  aktiv: null,
  ereignisse: null,
  chatAnsicht: null,
};

// ------------------------------------------------------------------ language and theme

function themaSetzen(thema) {
  let wirksam = thema;
  if (thema !== 'hell' && thema !== 'dunkel') {
    wirksam = window.matchMedia?.('(prefers-color-scheme: light)').matches ? 'hell' : 'dunkel';
  }
  document.documentElement.dataset.theme = wirksam;
  try {
    localStorage.setItem('zelta.thema', wirksam);
  } catch {
    /* storage may be unavailable */
  }
}

// The own-account view carries language and theme in its "konto" member.
function konto() {
  return zustand.ich?.konto ?? {};
}

function kontoEinstellungen() {
  spracheSetzen(konto().sprache);
  themaSetzen(konto().thema);
}

// Stores a change of language or theme at the account; the page follows at once, and the server's
// "sprache"/"thema" events bring other open views along.
async function kontoAendern(aenderung) {
  if (aenderung.sprache) spracheSetzen(aenderung.sprache);
  if (aenderung.thema) themaSetzen(aenderung.thema);
  Object.assign(konto(), aenderung);
  texteEinsetzen(app);
  hauptZeigen();
  try {
    const ich = await aendern('/api/v1/ich', aenderung);
    if (ich?.konto) zustand.ich = ich;
  } catch (e) {
    meldung(e);
  }
}

// ------------------------------------------------------------------ messages

let meldungZeit = null;
function meldung(fehler) {
  let text;
  if (typeof fehler === 'string') text = fehler;
  else if (fehler instanceof ApiFehler && fehler.status === 401) {
    abgemeldet();
    return;
  } else text = fehlerText(fehler);
  let box = document.getElementById('meldung');
  if (!box) {
    box = el('div', { id: 'meldung', role: 'alert', klasse: 'meldung', 'data-meldung': true });
    document.body.append(box);
  }
  box.textContent = text;
  box.hidden = false;
  clearTimeout(meldungZeit);
  meldungZeit = setTimeout(() => (box.hidden = true), 6000);
}

// ------------------------------------------------------------------ sign-in

function geraetAngabe() {
  let kennung = null;
  try {
    kennung = localStorage.getItem('zelta.geraet');
    if (!kennung) {
      kennung = crypto.randomUUID();
      localStorage.setItem('zelta.geraet', kennung);
    }
  } catch {
    kennung = null;
  }
  const plattform = navigator.userAgentData?.platform || navigator.platform || null;
  return { kennung, name: 'Web', plattform, art: 'web' };
}

function anmeldungZeigen(hinweis) {
  zustandZuruecksetzen();
  const email = el('input', { type: 'email', name: 'email', klasse: 'feld', autocomplete: 'username', required: true, 'data-email': true });
  const passwort = el('input', { type: 'password', name: 'passwort', klasse: 'feld', autocomplete: 'current-password', required: true, 'data-passwort': true });
  const fehler = el('p', { klasse: 'fehler-text', 'data-anmelde-fehler': true, hidden: !hinweis }, hinweis || '');
  const knopf = el('button', { type: 'submit', klasse: 'knopf haupt breit', 'data-anmelden': true }, t('anmelden.knopf'));
  const form = el(
    'form',
    {
      klasse: 'karte anmeldung',
      'data-anmeldung': true,
      bei_submit: async (e) => {
        e.preventDefault();
        fehler.hidden = true;
        knopf.disabled = true;
        knopf.textContent = t('anmelden.laeuft');
        try {
          const antwort = await senden('/api/v1/anmeldung', { email: email.value.trim(), passwort: passwort.value, geraet: geraetAngabe() });
          if (antwort?.zweifaktor_noetig) zweiterSchrittZeigen(antwort.vorgang);
          else await angemeldet(antwort);
        } catch (err) {
          fehler.textContent = err.status === 401 && !err.message ? t('fehler.anmeldung_falsch') : fehlerText(err);
          fehler.hidden = false;
          passwort.select();
        } finally {
          knopf.disabled = false;
          knopf.textContent = t('anmelden.knopf');
        }
      },
    },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('anmelden.titel')),
    el('p', { klasse: 'leise' }, t('anmelden.unter')),
    el('label', {}, el('span', {}, t('anmelden.email')), email),
    el('label', {}, el('span', {}, t('anmelden.passwort')), passwort),
    fehler,
    knopf,
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, form));
  email.focus();
}

function zweiterSchrittZeigen(vorgang) {
  const code = el('input', { type: 'text', klasse: 'feld', inputmode: 'numeric', autocomplete: 'one-time-code', required: true, 'data-code': true });
  const fehler = el('p', { klasse: 'fehler-text', hidden: true, 'data-anmelde-fehler': true });
  const knopf = el('button', { type: 'submit', klasse: 'knopf haupt breit', 'data-code-senden': true }, t('zweifaktor.knopf'));
  const form = el(
    'form',
    {
      klasse: 'karte anmeldung',
      'data-zweifaktor': true,
      bei_submit: async (e) => {
        e.preventDefault();
        fehler.hidden = true;
        knopf.disabled = true;
        knopf.textContent = t('zweifaktor.laeuft');
        try {
          await angemeldet(await senden('/api/v1/anmeldung/zweifaktor', { vorgang, code: code.value.trim() }));
        } catch (err) {
          if (err.code === 'vorgang_abgelaufen') {
            anmeldungZeigen(t('zweifaktor.abgelaufen'));
            return;
          }
          fehler.textContent = fehlerText(err);
          fehler.hidden = false;
          code.select();
        } finally {
          knopf.disabled = false;
          knopf.textContent = t('zweifaktor.knopf');
        }
      },
    },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('zweifaktor.titel')),
    el('p', { klasse: 'leise' }, t('zweifaktor.unter')),
    el('label', {}, el('span', {}, t('zweifaktor.code')), code),
    fehler,
    knopf,
    el('button', { type: 'button', klasse: 'knopf still breit', bei_click: () => anmeldungZeigen() }, t('allg.abbrechen')),
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, form));
  code.focus();
}

async function angemeldet(ich) {
  zustand.ich = ich;
  kontoEinstellungen();
  hauptZeigen();
  ereignisseVerbinden();
  await chatsLaden();
  const ziel = new URLSearchParams(location.hash.slice(1)).get('chat');
  if (ziel) chatOeffnen(ziel);
}

function zustandZuruecksetzen() {
  zustand.ereignisse?.close();
  zustand.ereignisse = null;
  zustand.chatAnsicht?.schliessen();
  zustand.chatAnsicht = null;
  zustand.ich = null;
  zustand.aktiv = null;
  zustand.chats = [];
}

function abgemeldet() {
  if (!zustand.ich && app.querySelector('[data-anmeldung]')) return;
  anmeldungZeigen();
}

async function abmelden() {
  try {
    await senden('/api/v1/abmelden');
  } catch (e) {
    if (e.status !== 401) meldung(e);
  }
  anmeldungZeigen();
}

// ------------------------------------------------------------------ main view

function hauptZeigen() {
  const ich = konto();
  const suche = el('input', {
    type: 'search',
    klasse: 'feld',
    'data-suche': true,
    placeholder: t('chat.suche'),
    'aria-label': t('chat.suche'),
    value: zustand.suche,
    bei_input: (e) => sucheAendern(e.target.value),
  });
  const sprachWahl = el(
    'select',
    { klasse: 'feld klein', 'data-sprache': true, 'aria-label': t('allg.sprache'), bei_change: (e) => kontoAendern({ sprache: e.target.value }) },
    el('option', { value: 'de', selected: ich.sprache !== 'en' }, 'Deutsch'),
    el('option', { value: 'en', selected: ich.sprache === 'en' }, 'English'),
  );
  const dunkel = document.documentElement.dataset.theme !== 'hell';
  const themaKnopf = el(
    'button',
    { type: 'button', klasse: 'knopf still klein', 'data-thema': true, bei_click: () => kontoAendern({ thema: dunkel ? 'hell' : 'dunkel' }) },
    dunkel ? t('thema.hell') : t('thema.dunkel'),
  );
  const seite = el(
    'aside',
    { klasse: 'seitenleiste', 'aria-label': t('chat.liste') },
    el('div', { klasse: 'marke' }, t('app.name')),
    el('button', { type: 'button', klasse: 'knopf haupt breit', 'data-neu': true, bei_click: () => chatNeu() }, t('chat.neu')),
    suche,
    el('nav', { klasse: 'chat-liste', 'data-chat-liste': true }),
    el(
      'div',
      { klasse: 'konto-leiste' },
      el('span', { klasse: 'konto-name', 'data-konto': true }, ich.anzeigename || ich.email || ''),
      el('div', { klasse: 'knopf-reihe' }, sprachWahl, themaKnopf, el('button', { type: 'button', klasse: 'knopf still klein', 'data-abmelden': true, bei_click: abmelden }, t('geraete.abmelden'))),
    ),
  );
  const chatWurzel = el('section', { klasse: 'chat', 'data-chat': true });
  leeren(app).append(el('div', { klasse: 'rahmen' }, seite, chatWurzel));
  zustand.chatAnsicht?.schliessen();
  zustand.chatAnsicht = new ChatAnsicht(chatWurzel, {
    meldung,
    chatGeaendert: () => chatsLaden(),
    // On a narrow screen the list and the chat take turns; this brings the list back.
    zurueck: () => (chatWurzel.dataset.offen = '0'),
  });
  listeZeigen();
  chatWurzel.dataset.offen = zustand.aktiv ? '1' : '0';
  if (zustand.aktiv) chatOeffnen(zustand.aktiv);
  else zustand.chatAnsicht.nichtsOffen();
}

async function chatsLaden() {
  try {
    const a = await holen('/api/v1/chats');
    zustand.chats = a.chats || [];
  } catch (e) {
    meldung(e);
    return;
  }
  // The first message gives a chat its title; the open chat's header follows the list.
  const offen = zustand.chatAnsicht?.chat;
  const neu = offen && zustand.chats.find((c) => c.id === offen.id);
  if (neu && (neu.titel !== offen.titel || neu.anbieter !== offen.anbieter || neu.modell !== offen.modell)) {
    Object.assign(offen, { titel: neu.titel, anbieter: neu.anbieter, modell: neu.modell });
    zustand.chatAnsicht.kopfZeigen();
  }
  if (!zustand.suche) listeZeigen();
}

let sucheZeit = null;
let sucheNr = 0;
function sucheAendern(text) {
  zustand.suche = text;
  clearTimeout(sucheZeit);
  if (!text.trim()) {
    listeZeigen();
    return;
  }
  sucheZeit = setTimeout(async () => {
    const nr = ++sucheNr;
    try {
      const a = await holen(`/api/v1/chats/suche?q=${encodeURIComponent(text.trim())}`);
      if (nr === sucheNr && zustand.suche === text) trefferZeigen(a.treffer || []);
    } catch (e) {
      meldung(e);
    }
  }, 200);
}

function chatEintrag(c, unter) {
  return el(
    'div',
    { klasse: 'chat-eintrag', 'data-chat-id': c.id, 'aria-current': c.id === zustand.aktiv ? 'page' : null },
    el(
      'button',
      { type: 'button', klasse: 'chat-knopf', bei_click: () => chatOeffnen(c.id) },
      el('span', { klasse: 'chat-eintrag-titel' }, c.titel || t('chat.ohne_titel')),
      unter ? el('span', { klasse: 'chat-eintrag-unter leise' }, unter) : null,
    ),
    c.zuletzt_at !== undefined
      ? el('button', { type: 'button', klasse: 'knopf still klein menue-knopf', 'data-menue': c.id, title: t('chat.menue'), 'aria-label': t('chat.menue'), bei_click: (e) => menueOeffnen(e, c) }, '⋯')
      : null,
  );
}

function listeZeigen() {
  const liste = app.querySelector('[data-chat-liste]');
  if (!liste) return;
  leeren(liste);
  if (!zustand.chats.length) {
    liste.append(el('p', { klasse: 'leise' }, t('chat.leer_liste')));
    return;
  }
  const heute = new Date().toDateString();
  const gruppen = [
    ['chat.gruppe.angeheftet', zustand.chats.filter((c) => c.angeheftet)],
    ['chat.gruppe.heute', zustand.chats.filter((c) => !c.angeheftet && new Date(c.zuletzt_at).toDateString() === heute)],
    ['chat.gruppe.aelter', zustand.chats.filter((c) => !c.angeheftet && new Date(c.zuletzt_at).toDateString() !== heute)],
  ];
  for (const [schluessel, chats] of gruppen) {
    if (!chats.length) continue;
    liste.append(el('h3', { klasse: 'gruppe' }, t(schluessel)), ...chats.map((c) => chatEintrag(c, zeitKurz(c.zuletzt_at))));
  }
}

function trefferZeigen(treffer) {
  const liste = app.querySelector('[data-chat-liste]');
  if (!liste) return;
  leeren(liste);
  if (!treffer.length) liste.append(el('p', { klasse: 'leise', 'data-keine-treffer': true }, t('chat.nichts_gefunden')));
  for (const h of treffer) liste.append(chatEintrag({ id: h.id, titel: h.titel }, h.auszug || ''));
}

function menueOeffnen(ereignis, c) {
  ereignis.stopPropagation();
  document.querySelector('[data-chat-menue]')?.remove();
  const schliessen = () => menue.remove();
  const menue = el(
    'div',
    { klasse: 'menue', role: 'menu', 'data-chat-menue': c.id },
    el('button', { type: 'button', role: 'menuitem', 'data-umbenennen': true, bei_click: () => (schliessen(), umbenennen(c)) }, t('chat.umbenennen')),
    el('button', { type: 'button', role: 'menuitem', 'data-anheften': true, bei_click: () => (schliessen(), chatAendern(c.id, { angeheftet: !c.angeheftet })) }, c.angeheftet ? t('chat.loesen') : t('chat.anheften')),
    el('button', { type: 'button', role: 'menuitem', klasse: 'warn', 'data-loeschen': true, bei_click: () => (schliessen(), chatLoeschen(c)) }, t('chat.loeschen')),
  );
  ereignis.currentTarget.closest('.chat-eintrag').append(menue);
  setTimeout(() => document.addEventListener('click', schliessen, { once: true }));
}

function umbenennen(c) {
  const eintrag = app.querySelector(`[data-chat-id="${CSS.escape(c.id)}"]`);
  if (!eintrag) return;
  const feld = el('input', { type: 'text', klasse: 'feld', 'data-neuer-titel': true, value: c.titel || '', maxlength: 120 });
  let fertig = false;
  const abschliessen = async (speichern) => {
    if (fertig) return;
    fertig = true;
    if (speichern && feld.value.trim() && feld.value.trim() !== c.titel) await chatAendern(c.id, { titel: feld.value.trim() });
    else listeZeigen();
  };
  feld.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') abschliessen(true);
    if (e.key === 'Escape') abschliessen(false);
  });
  feld.addEventListener('blur', () => abschliessen(true));
  leeren(eintrag).append(feld);
  feld.focus();
  feld.select();
}

async function chatAendern(id, aenderung) {
  try {
    const neu = await aendern(`/api/v1/chats/${encodeURIComponent(id)}`, aenderung);
    const i = zustand.chats.findIndex((c) => c.id === id);
    if (i >= 0) zustand.chats[i] = { ...zustand.chats[i], ...neu };
    if (zustand.chatAnsicht?.chat?.id === id) {
      Object.assign(zustand.chatAnsicht.chat, neu);
      zustand.chatAnsicht.kopfZeigen();
    }
  } catch (e) {
    meldung(e);
  }
  await chatsLaden();
}

async function chatLoeschen(c) {
  if (!window.confirm(t('chat.loeschen_frage'))) return;
  try {
    await loeschen(`/api/v1/chats/${encodeURIComponent(c.id)}`);
  } catch (e) {
    meldung(e);
    return;
  }
  zustand.chats = zustand.chats.filter((x) => x.id !== c.id);
  if (zustand.aktiv === c.id) {
    zustand.aktiv = null;
    history.replaceState(null, '', location.pathname);
    app.querySelector('[data-chat]').dataset.offen = '0';
    zustand.chatAnsicht.nichtsOffen();
    listeZeigen();
  } else listeZeigen();
}

// Provider and model of a new chat: the last ones chosen in this browser while the catalogue still
// offers them, else the default of the first provider that can be used now.
async function modellWahl() {
  let katalog = [];
  try {
    katalog = (await holen('/api/v1/modelle')).anbieter || [];
  } catch (e) {
    if (e.status === 401) throw e;
  }
  let gemerkt = null;
  try {
    gemerkt = JSON.parse(localStorage.getItem('zelta.modell') || 'null');
  } catch {
    /* ignore */
  }
  if (gemerkt?.anbieter && gemerkt?.modell && katalog.some((e) => e.verfuegbar && e.anbieter === gemerkt.anbieter && e.modelle?.includes(gemerkt.modell))) {
    return { anbieter: gemerkt.anbieter, modell: gemerkt.modell };
  }
  const anbieter = katalog.filter((e) => !e.lokal && e.standard);
  const erster = anbieter.find((e) => e.verfuegbar) || anbieter[0];
  if (erster) return { anbieter: erster.anbieter, modell: erster.standard };
  throw new ApiFehler(0, 'kein_modell', t('modell.keins'));
}

async function chatNeu() {
  try {
    const chat = await senden('/api/v1/chats', { titel: '', ...(await modellWahl()) });
    await chatsLaden();
    chatOeffnen(chat.id);
  } catch (e) {
    meldung(e);
  }
}

function chatOeffnen(id) {
  zustand.aktiv = id;
  history.replaceState(null, '', `#chat=${encodeURIComponent(id)}`);
  for (const e of app.querySelectorAll('.chat-eintrag')) e.setAttribute('aria-current', e.dataset.chatId === id ? 'page' : 'false');
  const wurzel = app.querySelector('[data-chat]');
  if (wurzel) wurzel.dataset.offen = '1';
  zustand.chatAnsicht.oeffnen(id);
}

// ------------------------------------------------------------------ event stream

function ereignisseVerbinden() {
  zustand.ereignisse?.close();
  const quelle = new EventSource('/api/v1/ereignisse');
  zustand.ereignisse = quelle;
  const lesen = (e) => {
    try {
      return JSON.parse(e.data);
    } catch {
      return {};
    }
  };
  let ersteVerbindung = true;
  quelle.addEventListener('verbunden', (e) => {
    const d = lesen(e);
    app.dataset.verbunden = '1';
    // After a reconnect, changes made while the stream was down are read again.
    if (!ersteVerbindung) chatsLaden();
    ersteVerbindung = false;
    if (zustand.ich && (d.sprache !== konto().sprache || d.thema !== konto().thema)) {
      Object.assign(konto(), { sprache: d.sprache, thema: d.thema });
      kontoEinstellungen();
      hauptZeigen();
    }
  });
  quelle.addEventListener('chats', () => chatsLaden());
  quelle.addEventListener('chat_lauf', (e) => zustand.chatAnsicht?.busLauf(lesen(e)));
  quelle.addEventListener('freigabe', (e) => {
    const d = lesen(e);
    if (d.chat) zustand.chatAnsicht?.busFreigabe(d);
  });
  for (const art of ['sprache', 'thema']) {
    quelle.addEventListener(art, (e) => {
      const d = lesen(e);
      if (!zustand.ich || !d[art] || konto()[art] === d[art]) return;
      konto()[art] = d[art];
      kontoEinstellungen();
      hauptZeigen();
    });
  }
  quelle.onerror = async () => {
    app.dataset.verbunden = '0';
    // EventSource retries by itself; a lost session shows the sign-in instead of retrying forever.
    if (quelle.readyState === EventSource.CLOSED) {
      try {
        await holen('/api/v1/ich');
        setTimeout(() => zustand.ereignisse === quelle && ereignisseVerbinden(), 2000);
      } catch (err) {
        meldung(err);
      }
    }
  };
}

// ------------------------------------------------------------------ start

async function starten() {
  // Before sign-in the page keeps the theme the inline script of the page chose.
  try {
    await angemeldet(await holen('/api/v1/ich'));
  } catch (e) {
    if (e.status === 401) anmeldungZeigen();
    else {
      anmeldungZeigen(fehlerText(e));
    }
  }
}

starten();
