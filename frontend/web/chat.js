// The chat view: the history of one chat, the live answer (text, thinking, tool calls with their
// results), the stop button, approvals, follow-ups while an answer runs, and attachments.
import { ApiFehler, aendern, anfrage, holen, nachrichtPosten, senden } from './api.js';
import { el, leeren, zeitKurz } from './dom.js';
import { fehlerText, hat, t } from './texte.js';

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

export class ChatAnsicht {
  constructor(wurzel, { meldung, chatGeaendert, zurueck }) {
    this.wurzel = wurzel;
    this.meldung = meldung;
    this.chatGeaendert = chatGeaendert;
    this.zurueck = zurueck;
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

  async oeffnen(chatId) {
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
    for (const n of chat.nachrichten || []) this.nachrichtZeigen(n);
    this.fremdLaeuft = Boolean(chat.laeuft);
    if (chat.laeuft && chat.lauf_nachricht) {
      // Another view started this answer; its parts arrive over the event bus from here on.
      const teil = this.verlaufEl.querySelector(`[data-id="${CSS.escape(chat.lauf_nachricht)}"]`);
      const ziel = teil ? this.antwortDaten(teil) : this.antwortAnlegen(chat.lauf_nachricht);
      leeren(ziel.inhalt);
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
      for (const n of seite.nachrichten || []) this.nachrichtZeigen(n);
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
    this.modellEl.textContent = [this.chat.anbieter, this.chat.modell].filter(Boolean).join(' · ');
  }

  // ------------------------------------------------------------------ model picker

  wahlSchliessen() {
    this.wahlEl.hidden = true;
    this.modellEl.setAttribute('aria-expanded', 'false');
  }

  async wahlUmschalten() {
    if (!this.wahlEl.hidden) {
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
        el('span', { klasse: 'modell-gruppe-name' }, e.dienst || ANBIETER_NAMEN[e.anbieter] || e.anbieter),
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
    if (!this.chat?.id) return;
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

  leerZeigen() {
    this.verlaufEl.append(
      el('div', { klasse: 'leer', 'data-leer': true }, el('h2', {}, t('chat.leer_titel')), el('p', { klasse: 'leise' }, t('chat.leer_unter'))),
    );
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
      this.nutzerNachricht(n.text, n.anhaenge, n.id, n.ts);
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
    if (n.fehler) this.fehlerZeigen(ziel, n.fehler);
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

  textAnhaengen(ziel, stueck) {
    if (!stueck) return;
    let teil = ziel.inhalt.lastElementChild;
    if (!teil?.classList.contains('text')) {
      // A tool card already separates the parts; the blank lines the model writes there would
      // only widen the gap.
      if (teil) stueck = stueck.replace(/^\n+/, '');
      if (!stueck) return;
      teil = el('div', { klasse: 'text', 'data-text-teil': true });
      ziel.inhalt.append(teil);
    }
    teil.textContent += stueck;
  }

  denkenAnhaengen(ziel, stueck, offen) {
    let pre = ziel.denkenPlatz.querySelector('pre');
    if (!pre) {
      pre = el('pre', { klasse: 'denken-text', 'data-denken': true });
      ziel.denkenPlatz.append(el('details', { klasse: 'denken', open: offen }, el('summary', {}, t('chat.denken')), pre));
    }
    pre.textContent += stueck;
  }

  fehlerZeigen(ziel, text) {
    leeren(ziel.fehler).append(el('p', { klasse: 'fehler-text', 'data-fehler': true }, text));
  }

  werkzeugZeigen(ziel, w) {
    let karte = ziel.inhalt.querySelector(`[data-werkzeug="${CSS.escape(w.id)}"]`);
    if (!karte) {
      karte = el(
        'div',
        { klasse: 'werkzeug', 'data-werkzeug': w.id },
        el('div', { klasse: 'werkzeug-kopf' }, el('span', { klasse: 'werkzeug-name' }), el('span', { klasse: 'werkzeug-kurz leise' }), el('span', { klasse: 'werkzeug-zustand' })),
        el('div', { klasse: 'werkzeug-freigabe' }),
        el('details', { klasse: 'werkzeug-ergebnis', hidden: true }, el('summary', {}, '…'), el('pre', {})),
      );
      ziel.inhalt.append(karte);
    }
    karte.dataset.zustand = w.zustand || '';
    karte.querySelector('.werkzeug-name').textContent = w.name || '';
    karte.querySelector('.werkzeug-kurz').textContent = w.kurz || '';
    karte.querySelector('.werkzeug-zustand').textContent = w.zustand ? t(`werkzeug.zustand.${w.zustand}`) : '';
    const ergebnis = karte.querySelector('.werkzeug-ergebnis');
    if (typeof w.ergebnis === 'string') {
      ergebnis.hidden = false;
      ergebnis.querySelector('pre').textContent = w.ergebnis;
      const zeichen = Number.isInteger(w.zeichen) ? w.zeichen : [...w.ergebnis].length;
      ergebnis.querySelector('summary').textContent = `${zeichen} Z.`;
      // A shortened result can be read whole from the server when opened.
      if (Number.isInteger(w.zeichen) && w.zeichen > [...w.ergebnis].length) {
        ergebnis.addEventListener('toggle', () => this.ergebnisNachladen(w.id, ergebnis), { once: true });
      }
    }
    if (w.zustand === 'wartet') this.freigabeZeigen(karte, { id: w.id, name: w.name, kurz: w.kurz });
    else leeren(karte.querySelector('.werkzeug-freigabe'));
    return karte;
  }

  async ergebnisNachladen(id, details) {
    try {
      const a = await holen(`/api/v1/werkzeug-ergebnis/${encodeURIComponent(id)}`);
      details.querySelector('pre').textContent = a.ergebnis;
    } catch (e) {
      if (e.status === 404) details.querySelector('pre').textContent += `\n${t('werkzeug.zustand.nicht_da')}`;
      else this.meldung(e);
    }
  }

  // An approval question: allow once, always, or decline with an optional reason; a question to
  // the user (rueckfrage) is answered with a text.
  freigabeZeigen(karte, f) {
    const platz = karte.querySelector('.werkzeug-freigabe');
    if (platz.querySelector('[data-freigabe]')) return;
    const grund = el('input', { type: 'text', klasse: 'feld', 'data-freigabe-grund': true, placeholder: t('werkzeug.grund') });
    const antworten = async (erlauben, immer) => {
      for (const k of platz.querySelectorAll('button')) k.disabled = true;
      try {
        await senden(`/api/v1/chats/${encodeURIComponent(this.chat.id)}/freigabe`, {
          aufruf_id: f.id,
          erlauben,
          immer,
          grund: grund.value.trim() || null,
        });
        leeren(platz);
      } catch (e) {
        for (const k of platz.querySelectorAll('button')) k.disabled = false;
        if (e.code === 'freigabe_vorbei') leeren(platz);
        this.meldung(e);
      }
    };
    const knoepfe = f.rueckfrage
      ? [el('button', { type: 'button', klasse: 'knopf haupt', 'data-freigabe-ja': true, bei_click: () => antworten(true, false) }, t('chat.senden'))]
      : [
          el('button', { type: 'button', klasse: 'knopf haupt', 'data-freigabe-ja': true, bei_click: () => antworten(true, false) }, t('werkzeug.freigabe_einmal')),
          el('button', { type: 'button', klasse: 'knopf', 'data-freigabe-immer': true, bei_click: () => antworten(true, true) }, t('werkzeug.freigabe_immer')),
          el('button', { type: 'button', klasse: 'knopf warn', 'data-freigabe-nein': true, bei_click: () => antworten(false, false) }, t('werkzeug.freigabe_nein')),
        ];
    leeren(platz).append(
      el('div', { klasse: 'freigabe', 'data-freigabe': f.id }, el('p', {}, f.rueckfrage ? f.kurz || f.name : t('werkzeug.frage')), grund, el('div', { klasse: 'knopf-reihe' }, knoepfe)),
    );
    this.nachUnten();
  }

  // One part of a live answer, from the posting stream or from a "chat_lauf" bus event.
  teilAnwenden(ziel, name, teil) {
    switch (name) {
      case 'text':
        this.textAnhaengen(ziel, teil.t ?? '');
        break;
      case 'denken':
        this.denkenAnhaengen(ziel, teil.t ?? '', true);
        break;
      case 'werkzeug':
        this.werkzeugZeigen(ziel, teil);
        break;
      case 'nachschub':
        ziel.fuss.textContent = t('chat.nachschub_da');
        break;
      case 'tokens':
        if (Number.isFinite(teil.aus)) ziel.fuss.textContent = `${teil.geschaetzt ? '~' : ''}${teil.aus} tok`;
        break;
      case 'ende':
        if (teil.nachricht_id || teil.nachricht) ziel.wurzel.dataset.id = teil.nachricht_id || teil.nachricht;
        ziel.wurzel.dataset.zustand = teil.zustand || 'fertig';
        ziel.denkenPlatz.querySelector('details')?.removeAttribute('open');
        if (teil.zustand === 'fehler') this.fehlerZeigen(ziel, teil.fehler || t('fehler.intern'));
        else if (teil.zustand === 'abgebrochen') this.fehlerZeigen(ziel, teil.fehler || t('chat.abgebrochen'));
        break;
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
    let karte = this.verlaufEl.querySelector(`[data-werkzeug="${CSS.escape(ereignis.id)}"]`);
    if (!karte) {
      const letzte = [...this.verlaufEl.querySelectorAll('[data-rolle="ki"]')].pop();
      const ziel = letzte ? this.antwortDaten(letzte) : this.antwortAnlegen(null);
      karte = this.werkzeugZeigen(ziel, { id: ereignis.id, name: ereignis.name, kurz: ereignis.kurz, zustand: 'wartet' });
    }
    this.freigabeZeigen(karte, ereignis);
  }

  // ------------------------------------------------------------------ sending

  async absenden() {
    if (!this.chat) return;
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
          this.teilAnwenden(ziel, name, teil && typeof teil === 'object' ? teil : { t: String(teil) });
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

  async nachschubSenden(text, anhaenge) {
    try {
      await senden(`/api/v1/chats/${encodeURIComponent(this.chat.id)}/nachschub`, { text, anhaenge });
      this.eingabe.value = '';
      this.anhaenge = [];
      this.anhaengeZeigen();
      this.nutzerNachricht(text, anhaenge, null, new Date().toISOString()).append(
        el('div', { klasse: 'hinweis leise', 'data-nachschub': true }, t('chat.nachschub_wartet')),
      );
      this.nachUnten();
    } catch (e) {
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

  nachUnten() {
    const v = this.verlaufEl;
    v.scrollTop = v.scrollHeight;
  }
}
