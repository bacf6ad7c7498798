// Tool cards of an answer: the tool's name, its arguments as a person can judge them (the shell
// command whole, paths, written text collapsed), its state and its result collapsed with its size;
// an approval question with the whole call; a question to the user with its options.
import { holen, senden } from './api.js';
import { el, leeren } from './dom.js';
import { sprache, t } from './texte.js';

// Arguments shown as a block of their own rather than in the list, by tool.
const BEFEHL_FELD = { shell: 'befehl', konsole: 'befehl' };
// Long texts that are collapsed with their size: what a file tool writes.
const LANGE_FELDER = new Set(['inhalt', 'neu', 'alt', 'text']);
const ANTWORT_VORSPANN = 'Antwort des Nutzers: ';

export function zahlText(n) {
  return new Intl.NumberFormat(sprache() === 'en' ? 'en-GB' : 'de-DE').format(n);
}

function zeichenZahl(text) {
  return [...text].length;
}

function wertText(wert) {
  if (typeof wert === 'string') return wert;
  return JSON.stringify(wert, null, 2);
}

// The arguments of a call: the command of a shell call as a scrolling block, long texts in a
// collapsed box with their size, the rest as name and value. Nothing is cut.
function argumenteAufbauen(w) {
  const args = w.args && typeof w.args === 'object' && !Array.isArray(w.args) ? w.args : null;
  if (!args || w.name === 'rueckfrage') return null;
  const teile = [];
  const befehlFeld = BEFEHL_FELD[w.name];
  if (befehlFeld && typeof args[befehlFeld] === 'string') {
    teile.push(el('pre', { klasse: 'werkzeug-befehl', 'data-werkzeug-befehl': true }, el('code', {}, args[befehlFeld])));
  }
  const liste = el('dl', { klasse: 'werkzeug-args' });
  for (const [name, wert] of Object.entries(args)) {
    if (name === befehlFeld || wert === null || wert === undefined) continue;
    const text = wertText(wert);
    let inhalt;
    if (LANGE_FELDER.has(name) || text.length > 160 || text.includes('\n')) {
      inhalt = el(
        'details',
        { klasse: 'werkzeug-lang', 'data-arg-lang': name },
        el('summary', {}, t('werkzeug.zeichen', { zahl: zahlText(zeichenZahl(text)) })),
        el('pre', {}, text),
      );
    } else inhalt = el('span', { klasse: 'werkzeug-wert' }, text);
    liste.append(el('dt', {}, name), el('dd', { 'data-arg': name }, inhalt));
  }
  if (liste.childElementCount) teile.push(liste);
  return teile.length ? el('div', { klasse: 'werkzeug-aufruf', 'data-werkzeug-aufruf': true }, teile) : null;
}

// The user's answer to a question, as the stored result of the call carries it.
function antwortAusErgebnis(ergebnis) {
  if (typeof ergebnis !== 'string') return null;
  return ergebnis.startsWith(ANTWORT_VORSPANN) ? ergebnis.slice(ANTWORT_VORSPANN.length) : null;
}

export class WerkzeugKarten {
  // umgebung: { chatId(), meldung(fehler), nachUnten() }
  constructor(umgebung) {
    this.u = umgebung;
    // Answers given in this view, by call, shown until the stored result says the same.
    this.gegeben = new Map();
  }

  zeigen(inhalt, w) {
    let karte = inhalt.querySelector(`[data-werkzeug="${CSS.escape(w.id)}"]`);
    if (!karte) {
      karte = el(
        'div',
        { klasse: 'werkzeug', 'data-werkzeug': w.id },
        el('div', { klasse: 'werkzeug-kopf' }, el('span', { klasse: 'werkzeug-name' }), el('span', { klasse: 'werkzeug-kurz leise' }), el('span', { klasse: 'werkzeug-zustand' })),
        el('div', { klasse: 'werkzeug-args-platz' }),
        el('div', { klasse: 'werkzeug-freigabe' }),
        el('details', { klasse: 'werkzeug-ergebnis', hidden: true }, el('summary', {}, ''), el('pre', {})),
      );
      inhalt.append(karte);
    }
    karte.dataset.zustand = w.zustand || '';
    karte.querySelector('.werkzeug-name').textContent = w.name || '';
    // The short line repeats the command or path the arguments show; it stays only without them.
    const aufruf = argumenteAufbauen(w);
    karte.querySelector('.werkzeug-kurz').textContent = aufruf || w.name === 'rueckfrage' ? '' : w.kurz || '';
    karte.querySelector('.werkzeug-zustand').textContent = w.zustand ? t(`werkzeug.zustand.${w.zustand}`) : '';
    if (aufruf || w.args) leeren(karte.querySelector('.werkzeug-args-platz')).append(...(aufruf ? [aufruf] : []));
    // A question keeps its place for the answer; an approval's place empties once decided.
    if (w.name === 'rueckfrage') this.frageZeigen(karte, w);
    else {
      this.ergebnisZeigen(karte, w);
      if (w.zustand === 'wartet') this.freigabeZeigen(karte, { id: w.id });
      else leeren(karte.querySelector('.werkzeug-freigabe'));
    }
    return karte;
  }

  ergebnisZeigen(karte, w) {
    const ergebnis = karte.querySelector('.werkzeug-ergebnis');
    if (typeof w.ergebnis !== 'string') return;
    ergebnis.hidden = false;
    ergebnis.querySelector('pre').textContent = w.ergebnis;
    const zeichen = Number.isInteger(w.zeichen) ? w.zeichen : zeichenZahl(w.ergebnis);
    ergebnis.querySelector('summary').textContent = `${t('werkzeug.ergebnis')} · ${t('werkzeug.zeichen', { zahl: zahlText(zeichen) })}`;
    // A shortened result can be read whole from the server when opened.
    if (Number.isInteger(w.zeichen) && w.zeichen > zeichenZahl(w.ergebnis) && !ergebnis.dataset.nachladen) {
      ergebnis.dataset.nachladen = '1';
      ergebnis.addEventListener('toggle', () => this.ergebnisNachladen(w.id, ergebnis), { once: true });
    }
  }

  async ergebnisNachladen(id, details) {
    try {
      const a = await holen(`/api/v1/werkzeug-ergebnis/${encodeURIComponent(id)}`);
      details.querySelector('pre').textContent = a.ergebnis;
    } catch (e) {
      if (e.status === 404) details.querySelector('pre').textContent += `\n${t('werkzeug.zustand.nicht_da')}`;
      else this.u.meldung(e);
    }
  }

  async beantworten(platz, koerper) {
    for (const k of platz.querySelectorAll('button, input')) k.disabled = true;
    try {
      await senden(`/api/v1/chats/${encodeURIComponent(this.u.chatId())}/freigabe`, koerper);
      return true;
    } catch (e) {
      for (const k of platz.querySelectorAll('button, input')) k.disabled = false;
      if (e.code === 'freigabe_vorbei') leeren(platz);
      this.u.meldung(e);
      return false;
    }
  }

  // An approval question: the call itself stands above in the card, whole; allow once, always,
  // or decline with an optional reason.
  freigabeZeigen(karte, f) {
    const platz = karte.querySelector('.werkzeug-freigabe');
    if (platz.querySelector('[data-freigabe]')) return;
    const grund = el('input', { type: 'text', klasse: 'feld', 'data-freigabe-grund': true, placeholder: t('werkzeug.grund'), 'aria-label': t('werkzeug.grund') });
    const antwort = async (erlauben, immer) => {
      if (await this.beantworten(platz, { aufruf_id: f.id, erlauben, immer, grund: grund.value.trim() || null })) leeren(platz);
    };
    platz.append(
      el(
        'div',
        { klasse: 'freigabe', 'data-freigabe': f.id },
        el('p', {}, t('werkzeug.frage')),
        grund,
        el(
          'div',
          { klasse: 'knopf-reihe' },
          el('button', { type: 'button', klasse: 'knopf haupt', 'data-freigabe-ja': true, bei_click: () => antwort(true, false) }, t('werkzeug.freigabe_einmal')),
          el('button', { type: 'button', klasse: 'knopf', 'data-freigabe-immer': true, bei_click: () => antwort(true, true) }, t('werkzeug.freigabe_immer')),
          el('button', { type: 'button', klasse: 'knopf warn', 'data-freigabe-nein': true, bei_click: () => antwort(false, false) }, t('werkzeug.freigabe_nein')),
        ),
      ),
    );
    this.u.nachUnten();
  }

  // A question to the user: its text, its options as buttons and a free answer; once answered,
  // the answer stays in the card.
  frageZeigen(karte, w) {
    const platz = karte.querySelector('.werkzeug-freigabe');
    const args = w.args && typeof w.args === 'object' ? w.args : {};
    const frage = typeof args.frage === 'string' ? args.frage : w.kurz || '';
    const gegeben = antwortAusErgebnis(w.ergebnis) ?? this.gegeben.get(w.id) ?? null;
    const zeilen = [el('p', { klasse: 'frage-text', 'data-frage': true }, frage)];
    if (gegeben !== null) {
      zeilen.push(el('p', { klasse: 'frage-antwort', 'data-rueckfrage-antwort': true }, el('span', { klasse: 'leise' }, t('frage.deine_antwort')), ' ', el('strong', {}, gegeben)));
    } else if (w.zustand === 'wartet') {
      const senden = async (text) => {
        if (!text.trim()) return;
        if (await this.beantworten(platz, { aufruf_id: w.id, erlauben: true, immer: false, grund: text.trim() })) {
          this.gegeben.set(w.id, text.trim());
          this.frageZeigen(karte, { ...w, zustand: 'laeuft' });
        }
      };
      const optionen = (Array.isArray(args.optionen) ? args.optionen : []).filter((o) => typeof o === 'string');
      const frei = el('input', { type: 'text', klasse: 'feld', 'data-frage-frei': true, placeholder: t('frage.frei'), 'aria-label': t('frage.frei') });
      frei.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') senden(frei.value);
      });
      zeilen.push(
        el('div', { klasse: 'knopf-reihe frage-optionen' }, optionen.map((o) => el('button', { type: 'button', klasse: 'knopf', 'data-option': o, bei_click: () => senden(o) }, o))),
        el('div', { klasse: 'frage-frei-zeile' }, frei, el('button', { type: 'button', klasse: 'knopf haupt', 'data-frage-senden': true, bei_click: () => senden(frei.value) }, t('frage.antworten'))),
      );
    } else if (typeof w.ergebnis === 'string') {
      zeilen.push(el('p', { klasse: 'leise', 'data-rueckfrage-antwort': true }, t('frage.uebersprungen')));
    }
    leeren(platz).append(el('div', { klasse: 'freigabe frage', 'data-rueckfrage': w.id }, zeilen));
    this.u.nachUnten();
  }
}
