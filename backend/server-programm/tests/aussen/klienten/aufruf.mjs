// One call of an official API client against the server: node aufruf.mjs <art> <port> <key> <json>.
// Prints one JSON line {ok, wert} or {ok: false, status, fehler}; for streams also the events seen.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const [art, port, key, text] = process.argv.slice(2);
const anfrage = JSON.parse(text);
const basis = `http://127.0.0.1:${port}`;

function fehler(e) {
  return { ok: false, status: e?.status ?? null, art: e?.error?.error?.type ?? e?.type ?? null,
           fehler: String(e?.message ?? e), koerper: e?.error ?? null };
}

async function anthropic() {
  const c = new Anthropic({ apiKey: key, baseURL: basis, maxRetries: 0, timeout: 30000 });
  if (art === 'messages') return c.messages.create(anfrage);
  if (art === 'count') return c.messages.countTokens(anfrage);
  if (art === 'stream') {
    const ereignisse = [];
    const s = c.messages.stream(anfrage);
    s.on('streamEvent', (e) => ereignisse.push(e));
    try {
      const fertig = await s.finalMessage();
      return { ereignisse, fertig };
    } catch (e) {
      return { ereignisse, fehler: fehler(e) };
    }
  }
  throw new Error(`Art ${art} unbekannt`);
}

async function openai() {
  const c = new OpenAI({ apiKey: key, baseURL: `${basis}/v1`, maxRetries: 0, timeout: 30000 });
  return c.responses.create(anfrage);
}

try {
  const wert = art === 'responses' ? await openai() : await anthropic();
  console.log(JSON.stringify({ ok: true, wert }));
} catch (e) {
  console.log(JSON.stringify(fehler(e)));
}
