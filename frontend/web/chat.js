// The chat view: the history of one chat, the live answer (text, thinking, tool calls with their
// results), the stop button, approvals, follow-ups while an answer runs, and attachments.
import { ApiFehler, aendern, anfrage, holen, nachrichtPosten, senden } from './api.js';
import { el, leeren, zeitKurz } from './dom.js';
import { markdownSetzen } from './markdown.js';
import { fehlerText, hat, t } from './texte.js';
import { WerkzeugKarten } from './werkzeug.js';

const ANBIETER_NAMEN = {
  claude: 'Claude',
  openai: 'OpenAI',
  xai: 'Grok',
  gemini: 'Gemini',
  openrouter: 'OpenRouter',
  engine: 'Zelta Engine',
  duvavazudi: 'Duvavazudi',
  lokal: 'Lokal',
};

// A provider's name as people know it; the catalogue's service name wins (the local model server).
export function anbieterName(eintrag) {
  return eintrag?.dienst || ANBIETER_NAMEN[eintrag?.anbieter] || eintrag?.anbieter || '';
}

// The words for why a provider or a local model cannot be chosen now: the page's text for the
// code where it has one, else the code itself.
export function zugangText(eintrag) {
  const schluessel = `fehler.${eintrag.zugang}`;
  let text = hat(schluessel) ? t(schluessel) : eintrag.zugang;
  if (eintrag.zugang === 'pool_voll' && typeof eintrag.frei_ab === 'string') text += ` ${t('modell.frei_ab', { zeit: zeitKurz(eintrag.frei_ab) })}`;
  return text;
}

// Remembers the provider and model the user chose last, for the next new chat.
export function modellMerken(anbieter, modell) {
  try {
    localStorage.setItem('zelta.modell', JSON.stringify({ anbieter, modell }));
  } catch {
    /* storage may be unavailable */
  }
}

const HISTORIE_ANZAHL = 60;

// The text without its last `zahl` code points (a character outside the basic plane is one, not
// two), and how many of them the text was too short to give.
export function zeichenAbziehen(text, zahl) {
  const zeichen = [...text];
  const weg = Math.min(zahl, zeichen.length);
  return [zeichen.slice(0, zeichen.length - weg).join(''), zahl - weg];
}

// The history is ordered by time, so a follow-up sent while an answer ran comes after that whole
// answer; it is put in front of it, so the reply to it stands below it.
function nachschubOrdnen(nachrichten) {
  const aus = [...nachrichten];
  for (let i = 0; i < aus.length; i++) {
    const k = aus[i];
    if (k.rolle !== 'ki') continue;
    const ende = Date.parse(k.ts) + (Number.isFinite(k.dauer_ms) ? k.dauer_ms : 0);
    let j = i + 1;
    while (j < aus.length && aus[j].rolle === 'nutzer' && (k.zustand === 'laeuft' || Date.parse(aus[j].ts) < ende)) j++;
    if (j > i + 1) {
      const nachschub = aus.splice(i + 1, j - i - 1);
      for (const n of nachschub) n.nachschub = true;
      aus.splice(i, 0, ...nachschub);
      i = j - 1;
    }
  }
  return aus;
}

export class ChatAnsicht {
  constructor(wurzel, { meldung, chatGeaendert, zurueck, chatAnlegen, einstellungen }) {
    this.wurzel = wurzel;
    this.meldung = meldung;
    this.chatGeaendert = chatGeaendert;
    this.zurueck = zurueck;
    this.chatAnlegen = chatAnlegen;
    this.einstellungen = einstellungen;
    this.karten = new WerkzeugKarten({ chatId: () => this.chat?.id, meldung: (e) => this.meldung(e), nachUnten: () => this.nachUnten() });
    this.chat = null;
    this.anhaenge = [];
    this.eigeneAntworten = new Set();
    // The answer this tab follows through its own posting stream; bus events for that chat are
    // then ignored so that no part is shown twice.
    this.eigenerLauf = null;
    this.fremdLaeuft = false;
    this.aufbauen();
  }

  aufbauen() {
    this.titelEl = el('h1', { klasse: 'chat-titel', 'data-chat-titel': true });
    this.modellEl = el('button', {
      type: 'button',
      klasse: 'knopf still klein chat-modell',
      'data-modell-knopf': true,
      'aria-haspopup': 'true',
      'aria-expanded': 'false',
      bei_click: () => this.wahlUmschalten(),
    });
    this.wahlEl = el('div', { klasse: 'modell-wahl', 'data-modell-wahl': true, hidden: true });
    this.katalog = [];
    this.verlaufEl = el('div', { klasse: 'verlauf', 'data-verlauf': true, role: 'log', 'aria-live': 'polite' });
    this.eingabe = el('textarea', {
      klasse: 'eingabe',
      rows: 2,
      'data-eingabe': true,
      'data-t-platz': 'chat.eingabe',
      placeholder: t('chat.eingabe'),
      bei_keydown: (e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
          e.preventDefault();
          this.absenden();
        }
      },
    });
    this.dateiWahl = el('input', {
      type: 'file',
      multiple: true,
      hidden: true,
      'data-datei-wahl': true,
      bei_change: () => this.dateienHochladen([...this.dateiWahl.files]),
    });
    this.anhangListe = el('div', { klasse: 'anhang-liste', 'data-anhaenge': true });
    this.sendenKnopf = el('button', { type: 'submit', klasse: 'knopf haupt', 'data-senden': true, 'data-t': 'chat.senden' }, t('chat.senden'));
    this.stoppKnopf = el(
      'button',
      { type: 'button', klasse: 'knopf warn', 'data-stopp': true, hidden: true, 'data-t': 'chat.stopp', bei_click: () => this.stoppen() },
      t('chat.stopp'),
    );
    const anhangKnopf = el(
      'button',
      { type: 'button', klasse: 'knopf still', 'data-anhang-knopf': true, 'data-t-titel': 'chat.anhang', title: t('chat.anhang'), bei_click: () => this.dateiWahl.click() },
      '+',
    );
    this.formular = el(
      'form',
      { klasse: 'eingabe-leiste', 'data-eingabe-form': true, bei_submit: (e) => (e.preventDefault(), this.absenden()) },
      this.anhangListe,
      el('div', { klasse: 'eingabe-zeile' }, anhangKnopf, this.dateiWahl, this.eingabe, this.stoppKnopf, this.sendenKnopf),
    );
    this.mehrKnopf = el(
      'button',
      { type: 'button', klasse: 'knopf still klein mehr-knopf', 'data-aeltere': true, hidden: true, bei_click: () => this.aeltereLaden() },
      t('chat.mehr_anzeigen'),
    );
    const zurueckKnopf = el(
      'button',
      { type: 'button', klasse: 'knopf still klein nur-schmal', 'data-zurueck': true, title: t('chat.liste'), 'aria-label': t('chat.liste'), bei_click: () => this.zurueck?.() },
      '←',
    );
    leeren(this.wurzel).append(
      el('header', { klasse: 'chat-kopf' }, zurueckKnopf, this.titelEl, this.modellEl),
      this.wahlEl,
      this.verlaufEl,
      this.formular,
    );
  }

  get laeuft() {
    return Boolean(this.eigenerLauf) || this.fremdLaeuft;
  }

  laufAnzeigen() {
    this.stoppKnopf.hidden = !this.laeuft;
    this.wurzel.dataset.laeuft = this.laeuft ? '1' : '0';
  }

  // Nothing open: a greeting instead of a history, no input bar.
  nichtsOffen() {
    this.abbrechenLokal();
    this.chat = null;
    this.titelEl.textContent = '';
    this.modellEl.textContent = '';
    this.modellEl.hidden = true;
    this.wahlSchliessen();
    this.formular.hidden = true;
    leeren(this.verlaufEl).append(el('div', { klasse: 'leer' }, el('h2', {}, t('chat.leer_titel'))));
    this.laufAnzeigen();
  }

  // A new chat for which the catalogue offers nothing usable now: the picker with every reason,
  // and the way to the settings; choosing a model creates the chat.
  ohneModell(katalog) {
    this.abbrechenLokal();
    this.chat = null;
    this.katalog = katalog;
    this.titelEl.textContent = t('chat.neu');
    this.modellEl.hidden = true;
    this.formular.hidden = true;
    leeren(this.verlaufEl).append(
      el(
        'div',
        { klasse: 'leer', 'data-ohne-modell': true },
        el('h2', {}, t('modell.waehlen')),
        el('p', { klasse: 'leise' }, t('modell.keins_verfuegbar')),
        el('button', { type: 'button', klasse: 'knopf', 'data-zu-einstellungen': true, bei_click: () => this.einstellungen?.() }, t('einst.oeffnen')),
      ),
    );
    this.wahlEl.hidden = false;
    this.wahlZeigen();
    this.laufAnzeigen();
  }

  // Opens a chat. A message sent while its history is still loading waits for it, so that the
  // history does not replace the message and its answer once it arrives.
  async oeffnen(chatId) {
    let fertig;
    const ladend = new Promise((gut) => (fertig = gut));
    this.ladend = ladend;
    try {
      await this.historieZeigen(chatId);
    } finally {
      fertig();
      if (this.ladend === ladend) this.ladend = null;
    }
  }

  async historieZeigen(chatId) {
    this.abbrechenLokal();
    this.wahlSchliessen();
    this.formular.hidden = false;
    this.chat = { id: chatId };
    this.anhaenge = [];
    this.anhaengeZeigen();
    leeren(this.verlaufEl).append(el('p', { klasse: 'leise' }, t('allg.laedt')));
    let chat;
    try {
      chat = await holen(`/api/v1/chats/${encodeURIComponent(chatId)}?anzahl=${HISTORIE_ANZAHL}`);
    } catch (e) {
      if (this.chat?.id !== chatId) return;
      leeren(this.verlaufEl).append(el('p', { klasse: 'fehler-text' }, t('chat.laden_fehler')));
      this.meldung(e);
      return;
    }
    if (this.chat?.id !== chatId) return;
    this.chat = chat;
    this.kopfZeigen();
    leeren(this.verlaufEl).append(this.mehrKnopf);
    this.mehrKnopf.hidden = !chat.mehr;
    if (!chat.nachrichten?.length) this.leerZeigen();
    for (const n of nachschubOrdnen(chat.nachrichten || [])) this.nachrichtZeigen(n);
    this.fremdLaeuft = Boolean(chat.laeuft);
    if (chat.laeuft && chat.lauf_nachricht) {
      // Another view started this answer; its parts arrive over the event bus from here on.
      const teil = this.verlaufEl.querySelector(`[data-id="${CSS.escape(chat.lauf_nachricht)}"]`);
      const ziel = teil ? this.antwortDaten(teil) : this.antwortAnlegen(chat.lauf_nachricht);
      leeren(ziel.inhalt);
      ziel.wurzel.vorlauf = '';
      this.textAnhaengen(ziel, chat.lauf_text || '');
      if (chat.lauf_denken) this.denkenAnhaengen(ziel, chat.lauf_denken, true);
      ziel.wurzel.dataset.zustand = 'laeuft';
    }
    this.laufAnzeigen();
    this.nachUnten();
    this.eingabe.focus();
  }

  // The page of messages before the oldest one shown, put above it without moving the view.
  async aeltereLaden() {
    const chatId = this.chat?.id;
    const aelteste = this.verlaufEl.querySelector('[data-id]');
    if (!chatId || !aelteste) return;
    this.mehrKnopf.disabled = true;
    let seite;
    try {
      seite = await holen(`/api/v1/chats/${encodeURIComponent(chatId)}?anzahl=${HISTORIE_ANZAHL}&vor=${encodeURIComponent(aelteste.dataset.id)}`);
    } catch (e) {
      this.meldung(e);
      return;
    } finally {
      this.mehrKnopf.disabled = false;
    }
    if (this.chat?.id !== chatId) return;
    const echt = this.verlaufEl;
    const behaelter = el('div');
    this.verlaufEl = behaelter;
    try {
      for (const n of nachschubOrdnen(seite.nachrichten || [])) this.nachrichtZeigen(n);
    } finally {
      this.verlaufEl = echt;
    }
    const hoehe = echt.scrollHeight;
    this.mehrKnopf.after(...behaelter.childNodes);
    echt.scrollTop += echt.scrollHeight - hoehe;
    this.mehrKnopf.hidden = !seite.mehr;
  }

  kopfZeigen() {
    this.titelEl.textContent = this.chat.titel || t('chat.ohne_titel');
    this.modellEl.hidden = false;
    const eintrag = this.katalog.find((e) => !e.lokal && e.anbieter === this.chat.anbieter) || { anbieter: this.chat.anbieter };
    const modell = eintrag.namen?.[this.chat.modell] || this.chat.modell;
    this.modellEl.textContent = [anbieterName(eintrag), modell].filter(Boolean).join(' · ');
  }

  // ------------------------------------------------------------------ model picker

  wahlSchliessen() {
    this.wahlEl.hidden = true;
    this.modellEl.setAttribute('aria-expanded', 'false');
  }

  async wahlUmschalten(offen = this.wahlEl.hidden) {
    if (!offen) {
      this.wahlSchliessen();
      return;
    }
    leeren(this.wahlEl).append(el('p', { klasse: 'leise' }, t('allg.laedt')));
    this.wahlEl.hidden = false;
    this.modellEl.setAttribute('aria-expanded', 'true');
    try {
      this.katalog = (await holen('/api/v1/modelle')).anbieter || [];
    } catch (e) {
      this.wahlSchliessen();
      this.meldung(e);
      return;
    }
    if (!this.wahlEl.hidden) this.wahlZeigen();
    if (this.chat?.id) this.kopfZeigen();
  }

  // The catalogue in the server's order: providers with their models (the default marked), a
  // provider that cannot be used with its reason, then the local models with their state.
  wahlZeigen() {
    const option = (anbieter, modell, text, standard) =>
      el(
        'button',
        {
          type: 'button',
          klasse: 'modell-option',
          'data-modell': modell,
          'data-anbieter': anbieter,
          'aria-current': this.chat?.anbieter === anbieter && this.chat?.modell === modell ? 'true' : null,
          bei_click: () => this.modellWaehlen(anbieter, modell),
        },
        text,
        standard ? el('span', { klasse: 'modell-standard leise', 'data-standard': true }, t('modell.standard')) : null,
      );
    const gruppen = this.katalog.map((e) => {
      if (e.lokal) {
        const name = e.namen?.[e.lokal_modell] || e.lokal_modell;
        return el(
          'div',
          { klasse: 'modell-gruppe', 'data-lokales-modell': e.lokal_modell, 'data-verfuegbar': e.verfuegbar ? '1' : '0' },
          el('div', { klasse: 'modell-gruppe-kopf' }, el('span', { klasse: 'modell-gruppe-name' }, name), el('span', { klasse: 'leise', 'data-grund': e.zugang }, zugangText(e))),
          e.zeilen?.[e.lokal_modell] ? el('p', { klasse: 'leise klein' }, e.zeilen[e.lokal_modell]) : null,
          e.verfuegbar ? option('engine', e.lokal_modell, name, false) : null,
        );
      }
      const kopf = el(
        'div',
        { klasse: 'modell-gruppe-kopf' },
        el('span', { klasse: 'modell-gruppe-name' }, anbieterName(e)),
        e.verfuegbar
          ? el(
              'button',
              { type: 'button', klasse: 'knopf still klein', 'data-auffrischen': e.anbieter, title: t('modell.auffrischen'), 'aria-label': t('modell.auffrischen'), bei_click: () => this.listeAuffrischen(e) },
              '↻',
            )
          : null,
      );
      const gruppe = el('div', { klasse: 'modell-gruppe', 'data-anbieter': e.anbieter, 'data-verfuegbar': e.verfuegbar ? '1' : '0' }, kopf);
      if (!e.verfuegbar) {
        gruppe.append(el('p', { klasse: 'leise', 'data-grund': e.zugang }, zugangText(e)));
        return gruppe;
      }
      for (const m of e.modelle || []) gruppe.append(option(e.anbieter, m, e.namen?.[m] || m, m === e.standard));
      return gruppe;
    });
    leeren(this.wahlEl).append(...gruppen);
  }

  async listeAuffrischen(eintrag) {
    try {
      const live = await holen(`/api/v1/modelle/${encodeURIComponent(eintrag.anbieter)}/live`);
      Object.assign(eintrag, { modelle: live.modelle, standard: live.standard }, live.namen ? { namen: live.namen } : {});
    } catch (e) {
      this.meldung(e);
      return;
    }
    if (!this.wahlEl.hidden) this.wahlZeigen();
  }

  async modellWaehlen(anbieter, modell) {
    if (!this.chat?.id) {
      modellMerken(anbieter, modell);
      this.wahlSchliessen();
      await this.chatAnlegen?.(anbieter, modell);
      return;
    }
    const chatId = this.chat.id;
    try {
      const neu = await aendern(`/api/v1/chats/${encodeURIComponent(chatId)}`, { anbieter, modell });
      if (this.chat?.id !== chatId) return;
      Object.assign(this.chat, neu?.id ? neu : { anbieter, modell });
    } catch (e) {
      this.meldung(e);
      return;
    }
    modellMerken(anbieter, modell);
    this.wahlSchliessen();
    this.kopfZeigen();
    this.chatGeaendert(chatId);
  }

  // A chat without messages: the greeting, and the picker open, so the model is chosen before
  // the first message.
  leerZeigen() {
    this.verlaufEl.append(
      el('div', { klasse: 'leer', 'data-leer': true }, el('h2', {}, t('chat.leer_titel')), el('p', { klasse: 'leise' }, t('chat.leer_unter'))),
    );
    this.wahlUmschalten(true);
  }

  entwurf() {
    return this.eingabe.value;
  }

  entwurfSetzen(text) {
    if (text && !this.eingabe.value) this.eingabe.value = text;
  }

  schliessen() {
    this.abbrechenLokal();
    this.chat = null;
  }

  abbrechenLokal() {
    if (this.eigenerLauf) this.eigenerLauf.abbruch.abort();
    this.eigenerLauf = null;
    this.fremdLaeuft = false;
  }

  // ------------------------------------------------------------------ rendering of messages

  nachrichtZeigen(n) {
    if (n.rolle === 'nutzer') {
      const blase = this.nutzerNachricht(n.text, n.anhaenge, n.id, n.ts);
      if (n.nachschub) blase.append(el('div', { klasse: 'hinweis leise', 'data-nachschub': 'da' }, t('chat.nachschub_da')));
      return;
    }
    if (n.rolle !== 'ki') {
      this.verlaufEl.append(el('div', { klasse: 'nachricht system leise', 'data-rolle': n.rolle, 'data-id': n.id }, n.text || ''));
      return;
    }
    const ziel = this.antwortAnlegen(n.id);
    ziel.wurzel.dataset.zustand = n.zustand || 'fertig';
    if (n.denken) this.denkenAnhaengen(ziel, n.denken, false);
    this.inhaltAufbauen(ziel, n.text || '', n.werkzeuge || []);
    if (n.fehler) this.fehlerZeigen(ziel, n.fehler, n.zustand === 'fehler' ? this.letzteFrage() : null, n.anbieter);
    if (n.zustand === 'abgebrochen') this.fehlerZeigen(ziel, t('chat.abgebrochen'));
    ziel.fuss.textContent = [zeitKurz(n.ts), n.modell].filter(Boolean).join(' · ');
  }

  nutzerNachricht(text, anhaenge, id, ts) {
    this.verlaufEl.querySelector('[data-leer]')?.remove();
    const liste = (anhaenge || []).map((a) => el('span', { klasse: 'anhang-chip' }, a?.name || a?.pfad || '?'));
    const e = el(
      'article',
      { klasse: 'nachricht nutzer', 'data-rolle': 'nutzer', 'data-id': id },
      el('div', { klasse: 'text' }, text || ''),
      liste.length ? el('div', { klasse: 'anhang-liste' }, liste) : null,
      el('div', { klasse: 'fuss leise' }, ts ? zeitKurz(ts) : ''),
    );
    this.verlaufEl.append(e);
    return e;
  }

  antwortAnlegen(id) {
    this.verlaufEl.querySelector('[data-leer]')?.remove();
    const wurzel = el(
      'article',
      { klasse: 'nachricht ki', 'data-rolle': 'ki', 'data-id': id || null, 'data-zustand': 'laeuft' },
      el('div', { klasse: 'denken-platz' }),
      // Text and tool calls in the order the answer made them.
      el('div', { klasse: 'inhalt', 'data-antwort-inhalt': true }),
      el('div', { klasse: 'fehler-platz' }),
      el('div', { klasse: 'fuss leise' }),
    );
    this.verlaufEl.append(wurzel);
    return this.antwortDaten(wurzel);
  }

  antwortDaten(wurzel) {
    return {
      wurzel,
      denkenPlatz: wurzel.querySelector('.denken-platz'),
      inhalt: wurzel.querySelector('.inhalt'),
      fehler: wurzel.querySelector('.fehler-platz'),
      fuss: wurzel.querySelector('.fuss'),
    };
  }

  // A stored answer: its text is cut at each tool call's text position (counted in characters),
  // so the calls stand where the answer made them.
  inhaltAufbauen(ziel, text, werkzeuge) {
    leeren(ziel.inhalt);
    ziel.wurzel.vorlauf = '';
    const zeichen = [...text];
    const sortiert = werkzeuge
      .map((w, i) => ({ w, i, pos: Number.isInteger(w.text_pos) ? Math.min(Math.max(w.text_pos, 0), zeichen.length) : zeichen.length }))
      .sort((a, b) => a.pos - b.pos || a.i - b.i);
    let pos = 0;
    for (const { w, pos: bis } of sortiert) {
      if (bis > pos) this.textAnhaengen(ziel, zeichen.slice(pos, bis).join(''));
      pos = Math.max(pos, bis);
      this.werkzeugZeigen(ziel, w);
    }
    if (pos < zeichen.length) this.textAnhaengen(ziel, zeichen.slice(pos).join(''));
  }

  // Text parts render as Markdown. While an answer streams, a part is rendered again at most once
  // per frame from its whole text so far, so a half-written table or fence settles in place. Each
  // part keeps its text exactly as it came (blank lines included, which Markdown drops), so that
  // text taken back by the model program is counted against what was really sent.
  textAnhaengen(ziel, stueck) {
    if (!stueck) return;
    let teil = ziel.inhalt.lastElementChild;
    if (!teil?.classList.contains('text')) {
      // Line breaks alone after a tool card make no part of their own yet: an empty box would
      // only widen the gap.
      const vorlauf = (ziel.wurzel.vorlauf || '') + stueck;
      if (!/[^\n]/.test(vorlauf)) {
        ziel.wurzel.vorlauf = vorlauf;
        return;
      }
      ziel.wurzel.vorlauf = '';
      stueck = vorlauf;
      teil = el('div', { klasse: 'text md', 'data-text-teil': true });
      teil.roh = '';
      ziel.inhalt.append(teil);
    }
    teil.roh += stueck;
    this.teilZeichnen(ziel, teil);
  }

  teilZeichnen(ziel, teil) {
    if (teil.geplant) return;
    teil.geplant = true;
    const zeichnen = () => {
      teil.geplant = false;
      markdownSetzen(teil, teil.roh);
      this.nachUnten();
    };
    if (ziel.wurzel.dataset.zustand === 'laeuft' && document.visibilityState === 'visible') requestAnimationFrame(zeichnen);
    else zeichnen();
  }

  // The model program retried: the last `zahl` characters (code points) of the running answer's
  // text are taken back, from its last text part backwards, across the blocks a follow-up split
  // it into. Tool cards stay; a part left empty goes.
  textZuruecknehmen(ziel, zahl) {
    let rest = Number.isInteger(zahl) && zahl > 0 ? zahl : 0;
    const kennung = ziel.wurzel.dataset.fortsetzungVon;
    const bloecke = kennung ? [...this.verlaufEl.querySelectorAll('[data-fortsetzung-von]')].filter((b) => b.dataset.fortsetzungVon === kennung) : [ziel.wurzel];
    for (const block of bloecke.reverse()) {
      if (!rest) break;
      const daten = this.antwortDaten(block);
      if (block.vorlauf) [block.vorlauf, rest] = zeichenAbziehen(block.vorlauf, rest);
      for (const teil of [...daten.inhalt.children].reverse()) {
        if (!rest) break;
        if (!teil.matches('[data-text-teil]')) continue;
        [teil.roh, rest] = zeichenAbziehen(teil.roh, rest);
        if (teil.roh) this.teilZeichnen(daten, teil);
        else teil.remove();
      }
    }
  }

  denkenAnhaengen(ziel, stueck, offen) {
    let pre = ziel.denkenPlatz.querySelector('pre');
    if (!pre) {
      pre = el('pre', { klasse: 'denken-text', 'data-denken': true });
      ziel.denkenPlatz.append(el('details', { klasse: 'denken', open: offen }, el('summary', {}, t('chat.denken')), pre));
    }
    pre.textContent += stueck;
  }

  // A failed answer: the reason, the provider it came from, and a retry that sends the question
  // again.
  fehlerZeigen(ziel, text, nochmal = null, anbieter = null) {
    const name = anbieter ? anbieterName(this.katalog.find((e) => e.anbieter === anbieter) || { anbieter }) : null;
    leeren(ziel.fehler).append(
      el('p', { klasse: 'fehler-text', 'data-fehler': true }, text),
      name ? el('p', { klasse: 'leise klein', 'data-fehler-anbieter': anbieter }, t('chat.fehler_anbieter', { name })) : null,
      nochmal
        ? el('button', { type: 'button', klasse: 'knopf klein', 'data-nochmal': true, bei_click: () => this.nochmalSenden(nochmal) }, t('chat.nochmal'))
        : null,
    );
  }

  letzteFrage() {
    const n = [...this.verlaufEl.querySelectorAll('.nachricht.nutzer .text')].pop();
    return n?.textContent || null;
  }

  nochmalSenden(text) {
    if (this.laeuft) return;
    this.eingabe.value = text;
    this.absenden();
  }

  werkzeugZeigen(ziel, w) {
    return this.karten.zeigen(ziel.inhalt, w);
  }

  // One part of a live answer, from the posting stream or from a "chat_lauf" bus event.
  teilAnwenden(ziel, name, teil) {
    switch (name) {
      case 'text':
        this.textAnhaengen(ziel, teil.t ?? '');
        break;
      case 'text_zurueck':
        this.textZuruecknehmen(ziel, teil.zeichen);
        break;
      case 'denken':
        this.denkenAnhaengen(ziel, teil.t ?? '', true);
        break;
      case 'werkzeug':
        this.werkzeugZeigen(ziel, teil);
        break;
      case 'nachschub':
        ziel.fuss.textContent = t('chat.nachschub_da');
        for (const h of this.verlaufEl.querySelectorAll('[data-nachschub="wartet"]')) {
          h.dataset.nachschub = 'da';
          h.textContent = t('chat.nachschub_da');
        }
        break;
      case 'tokens':
        if (Number.isFinite(teil.aus)) ziel.fuss.textContent = `${teil.geschaetzt ? '~' : ''}${teil.aus} tok`;
        break;
      case 'ende': {
        // The answer's id belongs to its first block, also when a follow-up continued it below.
        const erster = ziel.wurzel.dataset.fortsetzungVon ? this.verlaufEl.querySelector(`[data-fortsetzung-von="${ziel.wurzel.dataset.fortsetzungVon}"]`) : ziel.wurzel;
        if (teil.nachricht_id || teil.nachricht) erster.dataset.id = teil.nachricht_id || teil.nachricht;
        ziel.wurzel.dataset.zustand = teil.zustand || 'fertig';
        ziel.denkenPlatz.querySelector('details')?.removeAttribute('open');
        for (const w of [...this.verlaufEl.querySelectorAll('[data-fortsetzung-von]')].filter((f) => f.dataset.fortsetzungVon === ziel.wurzel.dataset.fortsetzungVon)) w.dataset.zustand = teil.zustand || 'fertig';
        // A follow-up still waiting when the answer ends is no longer waiting for it.
        for (const h of this.verlaufEl.querySelectorAll('[data-nachschub="wartet"]')) h.remove();
        if (teil.zustand === 'fehler') this.fehlerZeigen(ziel, teil.fehler || t('fehler.intern'), this.letzteFrage(), this.chat?.anbieter);
        else if (teil.zustand === 'abgebrochen') this.fehlerZeigen(ziel, teil.fehler || t('chat.abgebrochen'));
        break;
      }
      default:
        break;
    }
    this.nachUnten();
  }

  // A bus event of kind "chat_lauf": another view's (or another device's) answer in this chat.
  busLauf(ereignis) {
    if (!this.chat || ereignis.chat !== this.chat.id || this.eigenerLauf) return;
    // The bus repeats the parts of this view's own answers, sometimes after their stream ended.
    if (this.eigeneAntworten.has(ereignis.nachricht)) return;
    const teil = ereignis.teil || {};
    let wurzel = ereignis.nachricht ? this.verlaufEl.querySelector(`[data-id="${CSS.escape(ereignis.nachricht)}"]`) : null;
    const ziel = wurzel ? this.antwortDaten(wurzel) : this.antwortAnlegen(ereignis.nachricht);
    this.teilAnwenden(ziel, teil.art, teil);
    this.fremdLaeuft = teil.art !== 'ende';
    this.laufAnzeigen();
  }

  busFreigabe(ereignis) {
    if (!this.chat || ereignis.chat !== this.chat.id) return;
    const karte = this.verlaufEl.querySelector(`[data-werkzeug="${CSS.escape(ereignis.id)}"]`);
    const name = ereignis.rueckfrage ? 'rueckfrage' : ereignis.name;
    if (karte) {
      // The card of the posting stream already knows the call with its arguments.
      if (name !== 'rueckfrage') this.karten.freigabeZeigen(karte, ereignis);
      return;
    }
    const letzte = [...this.verlaufEl.querySelectorAll('[data-rolle="ki"]')].pop();
    const ziel = letzte ? this.antwortDaten(letzte) : this.antwortAnlegen(null);
    this.werkzeugZeigen(ziel, { id: ereignis.id, name, kurz: ereignis.kurz, zustand: 'wartet' });
    // The event names the call only in short; the list of open questions has its arguments, so
    // the approval shows the whole call and a question its options.
    this.offeneFrageLaden(ziel, ereignis.id, name);
  }

  async offeneFrageLaden(ziel, id, name) {
    let offen;
    try {
      offen = (await holen('/api/v1/freigaben')).freigaben || [];
    } catch (e) {
      this.meldung(e);
      return;
    }
    const f = offen.find((x) => x.id === id);
    const karte = ziel.inhalt.querySelector(`[data-werkzeug="${CSS.escape(id)}"]`);
    if (!f || !karte?.isConnected || karte.dataset.zustand !== 'wartet') return;
    this.werkzeugZeigen(ziel, { id, name, kurz: f.kurz, zustand: 'wartet', args: f.args });
  }

  // ------------------------------------------------------------------ sending

  async absenden() {
    if (!this.chat) return;
    const chatVorher = this.chat.id;
    while (this.ladend) await this.ladend;
    if (this.chat?.id !== chatVorher) return;
    const text = this.eingabe.value;
    if (!text.trim() && !this.anhaenge.length) return;
    if (this.anhaenge.some((a) => a.laedt)) return;
    const anhaenge = this.anhaenge.map(({ pfad, name, art, groesse }) => ({ pfad, name, art, groesse }));
    if (this.laeuft) {
      await this.nachschubSenden(text, anhaenge);
      return;
    }
    this.eingabe.value = '';
    this.anhaenge = [];
    this.anhaengeZeigen();
    // The choice is made with the first message; the picker would only cover the answer.
    this.wahlSchliessen();
    const gesendet = this.nutzerNachricht(text, anhaenge, null, new Date().toISOString());
    const ziel = this.antwortAnlegen(null);
    const lauf = { abbruch: new AbortController(), ziel, ende: false };
    this.eigenerLauf = lauf;
    this.laufAnzeigen();
    this.nachUnten();
    const chatId = this.chat.id;
    try {
      await nachrichtPosten(
        chatId,
        { text, anhaenge },
        (name, teil) => {
          if (this.eigenerLauf !== lauf) return;
          if (name === 'ende') {
            lauf.ende = true;
            if (teil?.nachricht_id) this.eigeneAntworten.add(teil.nachricht_id);
          }
          const daten = teil && typeof teil === 'object' ? teil : { t: String(teil) };
          this.teilAnwenden(lauf.ziel, name, daten);
          // What the answer writes after taking in a follow-up stands below that follow-up.
          if (name === 'nachschub' && lauf.nachschub) {
            lauf.ziel = this.fortsetzungAnlegen(ziel, lauf.nachschub);
            lauf.nachschub = null;
          }
        },
        lauf.abbruch.signal,
      );
      if (this.eigenerLauf === lauf && !lauf.ende) {
        // The stream closed without an end part (the server asked to reconnect, or the connection
        // dropped): the answer may still run. The history tells its state, and the event bus
        // carries its further parts.
        this.eigenerLauf = null;
        this.laufAnzeigen();
        await this.oeffnen(chatId);
        this.chatGeaendert(chatId);
        return;
      }
    } catch (e) {
      if (this.eigenerLauf === lauf) {
        ziel.wurzel.remove();
        // A refused message goes back into the input so that nothing typed is lost.
        if (!this.eingabe.value) this.eingabe.value = text;
        for (const f of this.verlaufEl.querySelectorAll('[data-fortsetzung-von]')) if (!f.dataset.id) f.remove();
        if (e instanceof ApiFehler && e.status >= 400 && e.status !== 401) this.nichtGesendet(gesendet, e);
        else this.meldung(e);
      }
    } finally {
      if (this.eigenerLauf === lauf) {
        this.eigenerLauf = null;
        this.laufAnzeigen();
        this.chatGeaendert(chatId);
      }
    }
  }

  // The server refused the message: it stays on the page marked as not sent, with the reason.
  nichtGesendet(nachricht, fehler) {
    nachricht.dataset.nichtGesendet = '1';
    nachricht.append(
      el(
        'div',
        { klasse: 'fehler-text', role: 'alert', 'data-sende-fehler': fehler.code || true },
        el('strong', {}, t('chat.nicht_gesendet')),
        ' ',
        el('span', { 'data-sende-meldung': true }, fehlerText(fehler)),
      ),
    );
    this.nachUnten();
  }

  // A follow-up stands on the page before it is posted, so the answer's notice that it took the
  // follow-up in always finds it; a refusal takes it away again and gives the text back.
  async nachschubSenden(text, anhaenge) {
    const lauf = this.eigenerLauf;
    const blase = this.nutzerNachricht(text, anhaenge, null, new Date().toISOString());
    const hinweis = el('div', { klasse: 'hinweis leise', 'data-nachschub': 'wartet' }, t('chat.nachschub_wartet'));
    blase.append(hinweis);
    if (lauf) lauf.nachschub = blase;
    this.eingabe.value = '';
    const vorher = this.anhaenge;
    this.anhaenge = [];
    this.anhaengeZeigen();
    this.nachUnten();
    try {
      await senden(`/api/v1/chats/${encodeURIComponent(this.chat.id)}/nachschub`, { text, anhaenge });
    } catch (e) {
      blase.remove();
      if (lauf?.nachschub === blase) lauf.nachschub = null;
      if (!this.eingabe.value) this.eingabe.value = text;
      if (!this.anhaenge.length) {
        this.anhaenge = vorher;
        this.anhaengeZeigen();
      }
      this.meldung(e);
    }
  }

  async stoppen() {
    if (!this.chat) return;
    this.stoppKnopf.disabled = true;
    try {
      await senden(`/api/v1/chats/${encodeURIComponent(this.chat.id)}/stopp`);
    } catch (e) {
      // Not running any more is no failure for the user: the answer has ended either way.
      if (e.code !== 'chat_laeuft_nicht') this.meldung(e);
    } finally {
      this.stoppKnopf.disabled = false;
    }
  }

  // ------------------------------------------------------------------ attachments

  async dateienHochladen(dateien) {
    this.dateiWahl.value = '';
    for (const datei of dateien) {
      const eintrag = { name: datei.name, laedt: true };
      this.anhaenge.push(eintrag);
      this.anhaengeZeigen();
      try {
        const a = await anfrage('POST', `/api/v1/anhaenge?name=${encodeURIComponent(datei.name)}`, datei, {
          roh: true,
          kopf: { 'content-type': datei.type || 'application/octet-stream' },
        });
        Object.assign(eintrag, { pfad: a.pfad, name: a.name ?? datei.name, art: a.art, groesse: a.groesse, laedt: false });
      } catch (e) {
        this.anhaenge = this.anhaenge.filter((x) => x !== eintrag);
        this.meldung(e instanceof ApiFehler ? e : new ApiFehler(0, 'netz'));
      }
      this.anhaengeZeigen();
    }
  }

  anhaengeZeigen() {
    leeren(this.anhangListe).append(
      ...this.anhaenge.map((a) =>
        el(
          'span',
          { klasse: 'anhang-chip', 'data-anhang': a.name, 'data-laedt': a.laedt ? '1' : null },
          a.laedt ? `${a.name} · ${t('chat.anhang_laedt')}` : a.name,
          el(
            'button',
            {
              type: 'button',
              klasse: 'chip-weg',
              title: t('chat.anhang_weg'),
              'aria-label': t('chat.anhang_weg'),
              bei_click: () => {
                this.anhaenge = this.anhaenge.filter((x) => x !== a);
                this.anhaengeZeigen();
              },
            },
            '×',
          ),
        ),
      ),
    );
  }

  // The part of a running answer after a follow-up: an answer block of its own below the follow-up,
  // ended together with the answer it continues.
  fortsetzungAnlegen(ziel, nachBlase) {
    const neu = this.antwortAnlegen(null);
    neu.wurzel.removeAttribute('data-id');
    const kennung = ziel.wurzel.dataset.fortsetzungVon || String(Math.random()).slice(2);
    ziel.wurzel.dataset.fortsetzungVon = kennung;
    neu.wurzel.dataset.fortsetzungVon = kennung;
    neu.wurzel.classList.add('fortsetzung');
    nachBlase.after(neu.wurzel);
    return neu;
  }

  nachUnten() {
    const v = this.verlaufEl;
    v.scrollTop = v.scrollHeight;
  }
}
