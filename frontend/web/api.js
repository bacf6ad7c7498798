// Access to the server's JSON API. Every request carries the session cookie; writes add the
// x-zelta header, without which the server refuses cookie-authenticated changes.

export class ApiFehler extends Error {
  constructor(status, code, meldung) {
    super(meldung || code || `HTTP ${status}`);
    this.status = status;
    this.code = code;
  }
}

// Turns a failed answer into an ApiFehler: {"fehler","meldung"} objects keep their code and text;
// the HTTP layer's plain-text refusals keep their text.
async function fehlerLesen(antwort) {
  const text = await antwort.text().catch(() => '');
  try {
    const j = JSON.parse(text);
    if (j && typeof j === 'object') return new ApiFehler(antwort.status, j.fehler, j.meldung);
  } catch {
    /* not JSON */
  }
  return new ApiFehler(antwort.status, null, text.trim() || null);
}

export async function anfrage(methode, pfad, koerper, { roh = false, kopf = {} } = {}) {
  const init = { method: methode, credentials: 'same-origin', headers: { ...kopf } };
  if (methode !== 'GET' && methode !== 'HEAD') init.headers['x-zelta'] = '1';
  if (koerper !== undefined) {
    if (roh) {
      init.body = koerper;
    } else {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(koerper);
    }
  }
  let antwort;
  try {
    antwort = await fetch(pfad, init);
  } catch {
    throw new ApiFehler(0, 'netz', null);
  }
  if (!antwort.ok) throw await fehlerLesen(antwort);
  if (antwort.status === 204) return null;
  const art = antwort.headers.get('content-type') || '';
  return art.includes('json') ? antwort.json() : antwort.text();
}

export const holen = (pfad) => anfrage('GET', pfad);
export const senden = (pfad, koerper) => anfrage('POST', pfad, koerper ?? {});
export const aendern = (pfad, koerper) => anfrage('PATCH', pfad, koerper);
export const loeschen = (pfad) => anfrage('DELETE', pfad);

// Reads a server-sent event stream from a fetch body and calls aufEreignis(name, daten) for each
// event; comment frames (keep-alive) are skipped. Frames may be split anywhere across chunks.
export async function stromLesen(koerper, aufEreignis) {
  const leser = koerper.getReader();
  const dekoder = new TextDecoder();
  let puffer = '';
  const rahmenAbgeben = (rahmen) => {
    let name = 'message';
    const daten = [];
    for (const zeile of rahmen.split('\n')) {
      if (zeile.startsWith(':')) continue;
      const doppel = zeile.indexOf(':');
      const feld = doppel < 0 ? zeile : zeile.slice(0, doppel);
      let wert = doppel < 0 ? '' : zeile.slice(doppel + 1);
      if (wert.startsWith(' ')) wert = wert.slice(1);
      if (feld === 'event') name = wert;
      else if (feld === 'data') daten.push(wert);
    }
    if (!daten.length) return;
    let wert = daten.join('\n');
    try {
      wert = JSON.parse(wert);
    } catch {
      /* plain text data stays text */
    }
    aufEreignis(name, wert);
  };
  for (;;) {
    const { value, done } = await leser.read();
    if (done) break;
    puffer += dekoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
    let ende;
    while ((ende = puffer.indexOf('\n\n')) >= 0) {
      rahmenAbgeben(puffer.slice(0, ende));
      puffer = puffer.slice(ende + 2);
    }
  }
  if (puffer.trim()) rahmenAbgeben(puffer);
}

// Posts a message and follows the answer's event stream until it ends. Refusals before the
// stream starts (empty text, a running answer) come back as ApiFehler.
export async function nachrichtPosten(chatId, koerper, aufEreignis, signal) {
  let antwort;
  try {
    antwort = await fetch(`/api/v1/chats/${encodeURIComponent(chatId)}/nachrichten`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'content-type': 'application/json', 'x-zelta': '1', accept: 'text/event-stream' },
      body: JSON.stringify(koerper),
      signal,
    });
  } catch (e) {
    if (e?.name === 'AbortError') return;
    throw new ApiFehler(0, 'netz', null);
  }
  if (!antwort.ok) throw await fehlerLesen(antwort);
  try {
    await stromLesen(antwort.body, aufEreignis);
  } catch (e) {
    if (e?.name !== 'AbortError') throw new ApiFehler(0, 'netz', null);
  }
}
