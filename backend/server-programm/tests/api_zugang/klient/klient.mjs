// The official OpenAI client against the per-user endpoint: node klient.mjs <port> <benutzer>
// <schluessel> <auftraege als JSON>. The host name api.localhost is resolved to 127.0.0.1 by the
// agent's own lookup (fetch ignores a host header). Prints one JSON array of results, one per call.
import OpenAI, { APIError } from "openai";
import { Agent, fetch as undiciFetch } from "undici";

const [port, benutzer, schluessel, auftraegeText] = process.argv.slice(2);

const agent = new Agent({
  connect: {
    lookup: (_host, optionen, fertig) => {
      if (optionen && optionen.all) fertig(null, [{ address: "127.0.0.1", family: 4 }]);
      else fertig(null, "127.0.0.1", 4);
    },
  },
});

function klient(key, kopf) {
  return new OpenAI({
    apiKey: key,
    defaultHeaders: kopf ?? {},
    baseURL: `http://api.localhost:${port}/${benutzer}/v1`,
    maxRetries: 0,
    timeout: 60000,
    fetch: (url, init) => undiciFetch(url, { ...init, dispatcher: agent }),
  });
}

function kopf(response) {
  const k = {};
  if (response) for (const [name, wert] of response.headers.entries()) k[name] = wert;
  return k;
}

async function ausfuehren(a) {
  const c = klient(a.schluessel ?? schluessel, a.kopf);
  try {
    if (a.art === "modelle") {
      const { data, response } = await c.models.list().withResponse();
      return { ok: true, kopf: kopf(response), daten: data.data };
    }
    if (a.art === "chat" && a.koerper.stream) {
      const { data, response } = await c.chat.completions.create(a.koerper).withResponse();
      const stuecke = [];
      for await (const stueck of data) stuecke.push(stueck);
      return { ok: true, kopf: kopf(response), stuecke };
    }
    if (a.art === "chat") {
      const koerper = { ...a.koerper };
      if (a.gross) koerper.messages = [{ role: "user", content: "x".repeat(a.gross) }];
      const { data, response } = await c.chat.completions.create(koerper).withResponse();
      return { ok: true, kopf: kopf(response), daten: data };
    }
    if (a.art === "post") {
      const { data, response } = await c.post(a.pfad, { body: a.koerper }).withResponse();
      return { ok: true, kopf: kopf(response), daten: data };
    }
    return { ok: false, fehler: "unbekannte Art " + a.art };
  } catch (e) {
    if (e instanceof APIError)
      return {
        ok: false,
        status: e.status ?? null,
        code: e.code ?? null,
        type: e.type ?? null,
        message: e.error?.message ?? e.message,
        kopf: e.headers ? Object.fromEntries(e.headers.entries()) : {},
      };
    return { ok: false, fehler: String(e) };
  }
}

const ergebnisse = [];
for (const a of JSON.parse(auftraegeText)) {
  for (let i = 0; i < (a.wiederholen ?? 1); ++i) ergebnisse.push(await ausfuehren(a));
}
process.stdout.write(JSON.stringify(ergebnisse) + "\n");
await agent.close();
