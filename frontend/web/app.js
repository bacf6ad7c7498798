// The web client: first run, sign-in (password, second step, passkey), chat list with search,
// create, rename, pin, fork and delete, the chat view, the settings, the event stream, and the
// account's language and theme.
import { ApiFehler, aendern, holen, loeschen, senden } from './api.js';
import { ChatAnsicht } from './chat.js';
import { el, leeren, zeitKurz } from './dom.js';
import { EinstellungsAnsicht } from './einstellungen.js';
import { loginAbfrageZeigen } from './login-abfrage.js';
import { passkeyAnmelden, passkeysMoeglich } from './passkey.js';
import { fehlerText, spracheSetzen, t, texteEinsetzen } from './texte.js';

const app = document.getElementById('app');
const zustand = {
  ich: null,
  chats: [],
  suche: '',
  aktiv: null,
  ereignisse: null,
  chatAnsicht: null,
  einstellungen: null,
  info: null,
};

const ENTWURF = 'zelta.entwurf';

// ------------------------------------------------------------------ language and theme

export function themaSetzen(thema) {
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
  if (zustand.einstellungen) einstellungenZeigen();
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
    abgemeldet(true);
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
  const mitPasskey = passkeysMoeglich()
    ? el(
        'button',
        {
          type: 'button',
          klasse: 'knopf breit',
          'data-passkey-anmelden': true,
          bei_click: async () => {
            fehler.hidden = true;
            try {
              const antwort = await passkeyAnmelden(geraetAngabe());
              if (antwort) await angemeldet(antwort);
            } catch (err) {
              fehler.textContent = fehlerText(err);
              fehler.hidden = false;
            }
          },
        },
        t('anmelden.passkey'),
      )
    : null;
  const registrieren =
    zustand.info?.registrieren === 'offen'
      ? el('button', { type: 'button', klasse: 'knopf still breit', 'data-zur-registrierung': true, bei_click: () => registrierungZeigen() }, t('registrieren.link'))
      : null;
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
          if (err.code === 'email_unbestaetigt') {
            fehler.append(
              ' ',
              el('button', { type: 'button', klasse: 'knopf still', 'data-zur-bestaetigung': true, bei_click: () => bestaetigungZeigen(email.value.trim()) }, t('bestaetigen.link')),
            );
          }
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
    mitPasskey,
    el('button', { type: 'button', klasse: 'knopf still breit', 'data-zum-vergessen': true, bei_click: () => passwortVergessenZeigen(email.value.trim()) }, t('vergessen.link')),
    registrieren,
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, form));
  email.focus();
}

// A fresh installation has no account yet: a sign-in could only fail. The page says how the first
// main user is made, and offers the registration where the server has it open.
function ersterStartZeigen() {
  zustandZuruecksetzen();
  const offen = zustand.info?.registrieren === 'offen';
  const karte = el(
    'div',
    { klasse: 'karte anmeldung', 'data-erster-start': true },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('erst.titel')),
    el('p', {}, t('erst.text')),
    el('pre', { klasse: 'befehl', 'data-einrichten-befehl': true }, el('code', {}, t('erst.befehl'))),
    el('p', { klasse: 'leise' }, t('erst.passwort')),
    el('p', { klasse: 'leise' }, t('erst.danach')),
    offen ? el('button', { type: 'button', klasse: 'knopf breit', 'data-zur-registrierung': true, bei_click: () => registrierungZeigen() }, t('registrieren.link')) : null,
    el('button', { type: 'button', klasse: 'knopf haupt breit', 'data-erneut-pruefen': true, bei_click: () => starten() }, t('erst.pruefen')),
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, karte));
}

function registrierungZeigen() {
  const feld = (typ, name, auto) => el('input', { type: typ, name, klasse: 'feld', autocomplete: auto, required: true, [`data-reg-${name}`]: true });
  const name = feld('text', 'name', 'name');
  const email = feld('email', 'email', 'username');
  const passwort = feld('password', 'passwort', 'new-password');
  const fehler = el('p', { klasse: 'fehler-text', 'data-reg-fehler': true, hidden: true });
  const form = el(
    'form',
    {
      klasse: 'karte anmeldung',
      'data-registrierung': true,
      bei_submit: async (e) => {
        e.preventDefault();
        fehler.hidden = true;
        try {
          await senden('/api/v1/konto/registrieren', { name: name.value.trim(), email: email.value.trim(), passwort: passwort.value, sprache: navigator.language?.startsWith('en') ? 'en' : 'de' });
          bestaetigungZeigen(email.value.trim(), t('registrieren.fertig'));
        } catch (err) {
          fehler.textContent = fehlerText(err);
          fehler.hidden = false;
        }
      },
    },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('registrieren.titel')),
    el('label', {}, el('span', {}, t('registrieren.name')), name),
    el('label', {}, el('span', {}, t('anmelden.email')), email),
    el('label', {}, el('span', {}, t('registrieren.passwort')), passwort),
    fehler,
    el('button', { type: 'submit', klasse: 'knopf haupt breit', 'data-reg-senden': true }, t('registrieren.knopf')),
    el('button', { type: 'button', klasse: 'knopf still breit', bei_click: () => starten() }, t('allg.abbrechen')),
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, form));
  name.focus();
}

// A card that ends a step: its text and the way back to the sign-in.
function fertigZeigen(titel, text, merkmal) {
  const karte = el(
    'div',
    { klasse: 'karte anmeldung', [merkmal]: true },
    el('h1', {}, t('app.name')),
    el('h2', {}, titel),
    el('p', {}, text),
    el('button', { type: 'button', klasse: 'knopf haupt breit', bei_click: () => anmeldungZeigen() }, t('anmelden.knopf')),
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, karte));
}

// The code of the confirmation mail makes a new account usable; a lost or expired mail can be sent again.
function bestaetigungZeigen(emailWert = '', hinweis = '') {
  const email = el('input', { type: 'email', name: 'email', klasse: 'feld', autocomplete: 'username', required: true, value: emailWert, 'data-best-email': true });
  const code = el('input', { type: 'text', name: 'code', klasse: 'feld', inputmode: 'numeric', autocomplete: 'one-time-code', required: true, 'data-best-code': true });
  const fehler = el('p', { klasse: 'fehler-text', 'data-best-fehler': true, hidden: true });
  const info = el('p', { klasse: 'leise', 'data-best-info': true, hidden: !hinweis }, hinweis);
  const knopf = el('button', { type: 'submit', klasse: 'knopf haupt breit', 'data-best-senden': true }, t('bestaetigen.knopf'));
  const form = el(
    'form',
    {
      klasse: 'karte anmeldung',
      'data-bestaetigung': true,
      bei_submit: async (e) => {
        e.preventDefault();
        fehler.hidden = true;
        knopf.disabled = true;
        try {
          await senden('/api/v1/konto/bestaetigen', { email: email.value.trim(), code: code.value.trim() });
          fertigZeigen(t('bestaetigen.titel'), t('bestaetigen.fertig'), 'data-best-fertig');
        } catch (err) {
          fehler.textContent = fehlerText(err);
          fehler.hidden = false;
          code.select();
        } finally {
          knopf.disabled = false;
        }
      },
    },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('bestaetigen.titel')),
    info,
    el('label', {}, el('span', {}, t('anmelden.email')), email),
    el('label', {}, el('span', {}, t('bestaetigen.code')), code),
    fehler,
    knopf,
    el(
      'button',
      {
        type: 'button',
        klasse: 'knopf still breit',
        'data-best-neu': true,
        bei_click: async () => {
          fehler.hidden = true;
          if (!email.reportValidity()) return;
          try {
            await senden('/api/v1/konto/bestaetigen-neu', { email: email.value.trim() });
            info.textContent = t('bestaetigen.neu_gesendet');
            info.hidden = false;
          } catch (err) {
            fehler.textContent = fehlerText(err);
            fehler.hidden = false;
          }
        },
      },
      t('bestaetigen.neu'),
    ),
    el('button', { type: 'button', klasse: 'knopf still breit', bei_click: () => anmeldungZeigen() }, t('allg.abbrechen')),
  );
  leeren(app).append(el('main', { klasse: 'mitte' }, form));
  (emailWert ? code : email).focus();
}

// Two steps: the address gets a code by mail, then code and new password set the password.
function passwortVergessenZeigen(emailWert = '') {
  const email = el('input', { type: 'email', name: 'email', klasse: 'feld', autocomplete: 'username', required: true, value: emailWert, 'data-verg-email': true });
  const code = el('input', { type: 'text', name: 'code', klasse: 'feld', inputmode: 'numeric', autocomplete: 'one-time-code', 'data-verg-code': true });
  const passwort = el('input', { type: 'password', name: 'passwort', klasse: 'feld', autocomplete: 'new-password', 'data-verg-passwort': true });
  const fehler = el('p', { klasse: 'fehler-text', 'data-verg-fehler': true, hidden: true });
  const info = el('p', { klasse: 'leise', 'data-verg-info': true }, t('vergessen.unter'));
  const zweiter = el('div', { hidden: true, 'data-verg-schritt2': true }, el('label', {}, el('span', {}, t('bestaetigen.code')), code), el('label', {}, el('span', {}, t('vergessen.passwort')), passwort));
  const knopf = el('button', { type: 'submit', klasse: 'knopf haupt breit', 'data-verg-senden': true }, t('vergessen.senden'));
  let codeGesendet = false;
  const form = el(
    'form',
    {
      klasse: 'karte anmeldung',
      'data-vergessen': true,
      bei_submit: async (e) => {
        e.preventDefault();
        fehler.hidden = true;
        knopf.disabled = true;
        try {
          if (!codeGesendet) {
            await senden('/api/v1/konto/passwort-vergessen', { email: email.value.trim() });
            codeGesendet = true;
            info.textContent = t('vergessen.gesendet');
            zweiter.hidden = false;
            code.required = true;
            passwort.required = true;
            knopf.textContent = t('vergessen.knopf');
            code.focus();
          } else {
            await senden('/api/v1/konto/passwort-neu', { email: email.value.trim(), code: code.value.trim(), passwort: passwort.value });
            fertigZeigen(t('vergessen.titel'), t('vergessen.fertig'), 'data-verg-fertig');
          }
        } catch (err) {
          fehler.textContent = fehlerText(err);
          fehler.hidden = false;
        } finally {
          knopf.disabled = false;
        }
      },
    },
    el('h1', {}, t('app.name')),
    el('h2', {}, t('vergessen.titel')),
    info,
    el('label', {}, el('span', {}, t('anmelden.email')), email),
    zweiter,
    fehler,
    knopf,
    el('button', { type: 'button', klasse: 'knopf still breit', bei_click: () => anmeldungZeigen() }, t('allg.abbrechen')),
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
  // A page of the pages host sent the browser here to sign in: the session now goes over to it.
  const weiter = new URLSearchParams(location.search).get('weiter');
  if (weiter) {
    location.replace(`/api/v1/artefakte/anmelden?ziel=${encodeURIComponent(weiter)}`);
    return;
  }
  zustand.ich = ich;
  kontoEinstellungen();
  hauptZeigen();
  ereignisseVerbinden();
  await chatsLaden();
  // After an expired session the page comes back to the chat it showed, with the typed draft.
  let entwurf = null;
  try {
    entwurf = JSON.parse(sessionStorage.getItem(ENTWURF) || 'null');
    sessionStorage.removeItem(ENTWURF);
  } catch {
    /* storage may be unavailable */
  }
  const ziel = entwurf?.chat || new URLSearchParams(location.hash.slice(1)).get('chat');
  if (location.hash.startsWith('#geraet')) geraetCodeZeigen(new URLSearchParams(location.hash.slice(8)).get('code') || '');
  else if (location.hash === '#einstellungen') einstellungenZeigen();
  else if (ziel) {
    await chatOeffnen(ziel);
    if (entwurf?.chat === ziel) zustand.chatAnsicht?.entwurfSetzen(entwurf.text);
  }
}

// A program outside the browser asks to sign in with this account: the user sees its name and the
// code and allows or denies.
async function geraetCodeZeigen(code) {
  const karte = el('section', { klasse: 'karte', 'data-geraet-code': true }, el('h1', {}, t('geraet_code.titel')));
  leeren(app).append(el('main', { klasse: 'mitte' }, karte));
  const zeile = (text, merkmal) => el('p', { [merkmal || 'data-geraet-text']: true }, text);
  let info;
  try {
    info = await holen(`/api/v1/geraete-code/${encodeURIComponent(code)}`);
  } catch (e) {
    karte.append(zeile(fehlerText(e), 'data-geraet-fehler'));
    return;
  }
  if (info.zustand !== 'wartet') {
    karte.append(zeile(t(`geraet_code.zustand.${info.zustand}`), 'data-geraet-zustand'));
    return;
  }
  const ich = konto();
  const fertig = (text) => {
    knoepfe.remove();
    karte.append(zeile(text, 'data-geraet-ergebnis'));
  };
  const antworten = async (erlauben) => {
    try {
      await senden('/api/v1/geraete-code/bestaetigen', { nutzer_code: info.nutzer_code, erlauben });
      fertig(erlauben ? t('geraet_code.erlaubt', { name: info.name }) : t('geraet_code.abgelehnt'));
    } catch (e) {
      fertig(fehlerText(e));
    }
  };
  const knoepfe = el(
    'div',
    { klasse: 'knopfreihe' },
    el('button', { type: 'button', klasse: 'knopf haupt', 'data-geraet-erlauben': true, bei_click: () => antworten(true) }, t('geraet_code.erlauben')),
    el('button', { type: 'button', klasse: 'knopf still', 'data-geraet-ablehnen': true, bei_click: () => antworten(false) }, t('geraet_code.ablehnen')),
  );
  karte.append(
    zeile(t('geraet_code.unter')),
    el('p', { klasse: 'code', 'data-geraet-nutzercode': true }, info.nutzer_code),
    zeile(t('geraet_code.frage', { name: info.name, wer: ich.email || ich.anzeigename || '' }), 'data-geraet-frage'),
    zeile(t('geraet_code.pruefen')),
    knoepfe,
  );
}

function zustandZuruecksetzen() {
  zustand.ereignisse?.close();
  zustand.ereignisse = null;
  zustand.chatAnsicht?.schliessen();
  zustand.chatAnsicht = null;
  zustand.einstellungen = null;
  zustand.ich = null;
  zustand.aktiv = null;
  zustand.chats = [];
}

// A request answered "not signed in" while the page was signed in: the session expired or was
// ended elsewhere. The draft and the open chat are kept for the next sign-in.
function abgemeldet(abgelaufen = false) {
  if (!zustand.ich && app.querySelector('[data-anmeldung]')) return;
  const chat = zustand.chatAnsicht?.chat?.id || zustand.aktiv;
  const text = zustand.chatAnsicht?.entwurf() || '';
  try {
    if (chat) sessionStorage.setItem(ENTWURF, JSON.stringify({ chat, text }));
  } catch {
    /* storage may be unavailable */
  }
  anmeldungZeigen(abgelaufen && zustand.ich ? t('sitzung.abgelaufen') : undefined);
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
    el('button', { type: 'button', klasse: 'knopf still breit', 'data-einstellungen': true, bei_click: () => einstellungenZeigen() }, t('einst.titel')),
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
  const einstWurzel = el('section', { klasse: 'einstellungen', 'data-einstellungen-seite': true, hidden: true });
  // On a narrow screen the side bar is a drawer over the chat; the shade closes it.
  const schatten = el('div', { klasse: 'schatten', 'data-schatten': true, bei_click: () => schubladeSetzen(false) });
  const rahmen = el('div', { klasse: 'rahmen', 'data-schublade': zustand.aktiv ? '0' : '1' }, seite, schatten, chatWurzel, einstWurzel);
  leeren(app).append(rahmen);
  zustand.chatAnsicht?.schliessen();
  zustand.chatAnsicht = new ChatAnsicht(chatWurzel, {
    meldung,
    chatGeaendert: () => chatsLaden(),
    zurueck: () => schubladeSetzen(true),
    chatAnlegen: (anbieter, modell) => chatMitModell(anbieter, modell),
    einstellungen: () => einstellungenZeigen(),
  });
  listeZeigen();
  chatWurzel.dataset.offen = zustand.aktiv ? '1' : '0';
  if (zustand.aktiv) chatOeffnen(zustand.aktiv);
  else zustand.chatAnsicht.nichtsOffen();
}

function schubladeSetzen(offen) {
  const rahmen = app.querySelector('.rahmen');
  if (rahmen) rahmen.dataset.schublade = offen ? '1' : '0';
}

// The settings take the place of the chat; the side bar stays.
function einstellungenZeigen() {
  if (!zustand.ich) return;
  const wurzel = app.querySelector('[data-einstellungen-seite]');
  const chat = app.querySelector('[data-chat]');
  if (!wurzel) return;
  zustand.chatAnsicht?.abbrechenLokal();
  zustand.aktiv = null;
  history.replaceState(null, '', '#einstellungen');
  for (const e of app.querySelectorAll('.chat-eintrag')) e.setAttribute('aria-current', 'false');
  chat.hidden = true;
  wurzel.hidden = false;
  schubladeSetzen(false);
  zustand.einstellungen = new EinstellungsAnsicht(wurzel, {
    ich: zustand.ich,
    meldung,
    kontoAendern,
    zurueck: () => schubladeSetzen(true),
    ichNeu: (ich) => {
      zustand.ich = ich;
      const name = app.querySelector('[data-konto]');
      if (name) name.textContent = konto().anzeigename || konto().email || '';
    },
  });
  zustand.einstellungen.zeigen();
}

function einstellungenSchliessen() {
  const wurzel = app.querySelector('[data-einstellungen-seite]');
  if (wurzel) wurzel.hidden = true;
  const chat = app.querySelector('[data-chat]');
  if (chat) chat.hidden = false;
  zustand.einstellungen = null;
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

// A text with every occurrence of the search words marked, built from text nodes only.
function markiert(text, suche) {
  const woerter = suche.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!woerter.length || !text) return [text];
  const klein = text.toLowerCase();
  const teile = [];
  let pos = 0;
  while (pos < text.length) {
    let naechster = -1;
    let laenge = 0;
    for (const w of woerter) {
      const i = klein.indexOf(w, pos);
      if (i >= 0 && (naechster < 0 || i < naechster)) [naechster, laenge] = [i, w.length];
    }
    if (naechster < 0) break;
    if (naechster > pos) teile.push(text.slice(pos, naechster));
    teile.push(el('mark', { 'data-treffer': true }, text.slice(naechster, naechster + laenge)));
    pos = naechster + laenge;
  }
  if (pos < text.length) teile.push(text.slice(pos));
  return teile;
}

function chatEintrag(c, unter, suche = '') {
  return el(
    'div',
    { klasse: 'chat-eintrag', 'data-chat-id': c.id, 'aria-current': c.id === zustand.aktiv ? 'page' : null },
    el(
      'button',
      { type: 'button', klasse: 'chat-knopf', bei_click: () => chatOeffnen(c.id) },
      el('span', { klasse: 'chat-eintrag-titel' }, markiert(c.titel || t('chat.ohne_titel'), suche)),
      unter ? el('span', { klasse: 'chat-eintrag-unter leise' }, markiert(unter, suche)) : null,
    ),
    el('button', { type: 'button', klasse: 'knopf still klein menue-knopf', 'data-menue': c.id, title: t('chat.menue'), 'aria-label': t('chat.menue'), bei_click: (e) => menueOeffnen(e, c) }, '⋯'),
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
  for (const h of treffer) {
    const bekannt = zustand.chats.find((c) => c.id === h.id);
    liste.append(chatEintrag({ ...bekannt, id: h.id, titel: h.titel }, h.auszug || '', zustand.suche));
  }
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
    el('button', { type: 'button', role: 'menuitem', 'data-abzweigen': true, bei_click: () => (schliessen(), abzweigen(c)) }, t('chat.abzweigen')),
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

// A copy of the chat with its history so far, opened at once.
async function abzweigen(c) {
  try {
    const neu = await senden(`/api/v1/chats/${encodeURIComponent(c.id)}/abzweigen`, {});
    await chatsLaden();
    if (zustand.suche) sucheAendern(zustand.suche);
    chatOeffnen(neu.id);
  } catch (e) {
    meldung(e);
  }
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

// Provider and model of a new chat: the last ones chosen in this browser while the catalogue offers
// them now, else the default of the first provider that can be used now. Nothing the catalogue
// marks unavailable is taken: without a usable entry the picker opens instead.
async function modellWahl() {
  const katalog = (await holen('/api/v1/modelle')).anbieter || [];
  let gemerkt = null;
  try {
    gemerkt = JSON.parse(localStorage.getItem('zelta.modell') || 'null');
  } catch {
    /* ignore */
  }
  const nutzbar = katalog.filter((e) => !e.lokal && e.verfuegbar && e.standard);
  if (gemerkt?.anbieter && gemerkt?.modell && nutzbar.some((e) => e.anbieter === gemerkt.anbieter && e.modelle?.includes(gemerkt.modell))) {
    return { katalog, wahl: { anbieter: gemerkt.anbieter, modell: gemerkt.modell } };
  }
  const erster = nutzbar[0];
  return { katalog, wahl: erster ? { anbieter: erster.anbieter, modell: erster.standard } : null };
}

async function chatMitModell(anbieter, modell) {
  try {
    const chat = await senden('/api/v1/chats', { titel: '', anbieter, modell });
    await chatsLaden();
    await chatOeffnen(chat.id);
  } catch (e) {
    meldung(e);
  }
}

async function chatNeu() {
  let wahl;
  try {
    wahl = await modellWahl();
  } catch (e) {
    meldung(e);
    return;
  }
  if (wahl.wahl) {
    await chatMitModell(wahl.wahl.anbieter, wahl.wahl.modell);
    return;
  }
  einstellungenSchliessen();
  zustand.aktiv = null;
  history.replaceState(null, '', '#neu');
  const wurzel = app.querySelector('[data-chat]');
  if (wurzel) wurzel.dataset.offen = '1';
  schubladeSetzen(false);
  zustand.chatAnsicht.ohneModell(wahl.katalog);
}

function chatOeffnen(id) {
  einstellungenSchliessen();
  schubladeSetzen(false);
  zustand.aktiv = id;
  history.replaceState(null, '', `#chat=${encodeURIComponent(id)}`);
  for (const e of app.querySelectorAll('.chat-eintrag')) e.setAttribute('aria-current', e.dataset.chatId === id ? 'page' : 'false');
  const wurzel = app.querySelector('[data-chat]');
  if (wurzel) wurzel.dataset.offen = '1';
  return zustand.chatAnsicht.oeffnen(id);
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
  quelle.addEventListener('login_abfrage', (e) => loginAbfrageZeigen(lesen(e)));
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
  // Before sign-in the page keeps the theme the inline script of the page chose and speaks the
  // browser's language.
  spracheSetzen((navigator.language || '').toLowerCase().startsWith('en') ? 'en' : 'de');
  try {
    zustand.info = await holen('/api/info');
  } catch {
    zustand.info = null;
  }
  if (zustand.info && zustand.info.eingerichtet === false) {
    ersterStartZeigen();
    return;
  }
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
