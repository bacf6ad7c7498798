// The popup of a website sign-in request: an agent working in the user's browser needs a login or
// a one-time code. The values go only to the server, which has the browser extension fill them
// into the page; the fields are emptied as soon as the answer is posted, whatever its outcome.
import { senden } from './api.js';
import { el } from './dom.js';
import { fehlerText, t } from './texte.js';

const offen = new Map();

function feld(name, typ, schluessel, extra = {}) {
  return el('label', { klasse: 'einst-feld' }, t(schluessel),
    el('input', { klasse: 'feld', type: typ, autocomplete: 'off', spellcheck: 'false', 'data-login-feld': name, ...extra }));
}

// Shows the popup for the event {id, modus, seite}; one popup per request id.
export function loginAbfrageZeigen(ereignis) {
  const id = typeof ereignis?.id === 'string' ? ereignis.id : '';
  if (!id || offen.has(id)) return;
  const code = ereignis.modus === 'code';
  const felder = code
    ? [feld('code', 'text', 'login_abfrage.code', { inputmode: 'numeric' }), feld('schluessel', 'password', 'login_abfrage.schluessel')]
    : [feld('benutzer', 'text', 'login_abfrage.benutzer'), feld('passwort', 'password', 'login_abfrage.passwort')];
  const speichern = el('input', { type: 'checkbox', 'data-login-speichern': true });
  const fehler = el('p', { klasse: 'fehler-text', role: 'alert', 'data-login-fehler': true, hidden: true });
  const eintragen = el('button', { klasse: 'knopf haupt', type: 'submit', 'data-login-eintragen': true, text: t('login_abfrage.eintragen') });
  const abbrechen = el('button', { klasse: 'knopf', type: 'button', 'data-login-abbrechen': true, text: t('allg.abbrechen') });
  const formular = el('form', { klasse: 'karte login-abfrage-karte' },
    el('h2', { text: t(code ? 'login_abfrage.titel_code' : 'login_abfrage.titel_login') }),
    el('p', {}, t('login_abfrage.seite'), ' ', el('strong', { 'data-login-seite': true }, String(ereignis.seite ?? ''))),
    el('p', { klasse: 'leise', text: t('login_abfrage.hinweis') }),
    felder,
    el('label', { klasse: 'feld-zeile' }, speichern, t(code ? 'login_abfrage.speichern_code' : 'login_abfrage.speichern_login')),
    fehler,
    el('div', { klasse: 'knopf-reihe' }, eintragen, abbrechen));
  const fenster = el('dialog', { klasse: 'login-abfrage', 'data-login-abfrage': id, 'aria-modal': 'true' }, formular);
  const schliessen = () => {
    offen.delete(id);
    for (const f of fenster.querySelectorAll('input')) f.value = '';
    fenster.close();
    fenster.remove();
  };
  const posten = async (koerper) => {
    eintragen.disabled = abbrechen.disabled = true;
    try {
      await senden(`/api/v1/browser/login/${encodeURIComponent(id)}`, koerper);
      schliessen();
    } catch (e) {
      // A refused answer leaves the request open: the user may try again.
      fehler.textContent = fehlerText(e);
      fehler.hidden = false;
      if (e.status === 404) {
        abbrechen.textContent = t('allg.schliessen');
        abbrechen.onclick = schliessen;
      }
    } finally {
      for (const k of Object.keys(koerper)) if (typeof koerper[k] === 'string') koerper[k] = '';
      eintragen.disabled = abbrechen.disabled = false;
    }
  };
  formular.addEventListener('submit', (e) => {
    e.preventDefault();
    const koerper = { speichern: speichern.checked };
    for (const f of formular.querySelectorAll('[data-login-feld]')) {
      koerper[f.dataset.loginFeld] = f.value;
      f.value = '';
    }
    posten(koerper);
  });
  abbrechen.onclick = () => posten({ abbruch: true });
  fenster.addEventListener('cancel', (e) => {
    e.preventDefault();
    posten({ abbruch: true });
  });
  offen.set(id, fenster);
  document.body.append(fenster);
  fenster.showModal();
  felder[0].querySelector('input').focus();
}
