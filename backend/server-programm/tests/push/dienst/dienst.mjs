// A push service as the browsers' vendors run it, on 127.0.0.1: it holds one browser subscription
// (its P-256 key pair and auth secret made with node's crypto), takes the server's pushes, checks
// the VAPID token with crypto.verify under the key the request names and decrypts the body with
// http_ece. Started with the folder it writes its port to ("port", once it listens).
//
//   GET  /abo                the subscription keys {"p256dh", "auth"} as base64url
//   POST /push/<status>[/<ms>]  records the push at once, answers <status> after <ms> milliseconds
//   GET  /empfangen          every push recorded so far, in order of arrival
// It listens on 127.0.0.1 (port in "port") and on 127.0.0.2 (port in "port2").
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const ece = require("http_ece");

const ordner = process.argv[2];
const b64url = (b) => Buffer.from(b).toString("base64url");

const ecdh = crypto.createECDH("prime256v1");
ecdh.generateKeys();
const auth = crypto.randomBytes(16);
const empfangen = [];

// The token of "vapid t=<jwt>, k=<key>": signature, claims and key as the service reads them.
function vapid_pruefen(wert) {
  const m = /^vapid t=([^,\s]+), k=([A-Za-z0-9_-]+)$/.exec(wert || "");
  if (!m) return { gueltig: false, grund: "kein vapid-Kopf" };
  const [kopf, anspruch, signatur] = m[1].split(".");
  const punkt = Buffer.from(m[2], "base64url");
  if (punkt.length !== 65 || punkt[0] !== 4) return { gueltig: false, grund: "k kein Punkt" };
  const schluessel = crypto.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: b64url(punkt.subarray(1, 33)), y: b64url(punkt.subarray(33)) },
    format: "jwk",
  });
  const sig = Buffer.from(signatur || "", "base64url");
  const gueltig =
    sig.length === 64 &&
    crypto.verify("sha256", Buffer.from(kopf + "." + anspruch), { key: schluessel, dsaEncoding: "ieee-p1363" }, sig);
  return {
    gueltig,
    kopf: Buffer.from(kopf, "base64url").toString(),
    anspruch: Buffer.from(anspruch, "base64url").toString(),
    k: m[2],
  };
}

function bedienen(anfrage, antwort) {
  const teile = [];
  anfrage.on("data", (t) => teile.push(t));
  anfrage.on("end", () => {
    const koerper = Buffer.concat(teile);
    if (anfrage.method === "GET" && anfrage.url === "/abo") {
      antwort.setHeader("content-type", "application/json");
      antwort.end(JSON.stringify({ p256dh: b64url(ecdh.getPublicKey()), auth: b64url(auth) }));
      return;
    }
    if (anfrage.method === "GET" && anfrage.url === "/empfangen") {
      antwort.setHeader("content-type", "application/json");
      antwort.end(JSON.stringify(empfangen));
      return;
    }
    const pfad = /^\/push\/(\d{3})(?:\/(\d+))?$/.exec(anfrage.url);
    if (anfrage.method !== "POST" || !pfad) {
      antwort.statusCode = 404;
      antwort.end();
      return;
    }
    let text = null;
    let entschluesselt = false;
    try {
      text = ece
        .decrypt(koerper, { version: "aes128gcm", privateKey: ecdh, authSecret: b64url(auth) })
        .toString("utf8");
      entschluesselt = true;
    } catch (e) {
      text = String(e && e.message);
    }
    empfangen.push({
      pfad: anfrage.url,
      zeit_ms: Date.now(),
      kopf: anfrage.rawHeaders,
      laenge: koerper.length,
      anfang: koerper.subarray(0, 21).toString("hex"),
      vapid: vapid_pruefen(anfrage.headers["authorization"]),
      entschluesselt,
      text,
    });
    setTimeout(() => {
      antwort.statusCode = Number(pfad[1]);
      antwort.end();
    }, Number(pfad[2] || 0));
  });
}

// The same service on 127.0.0.1 and on 127.0.0.2 (a second loopback address that no name points
// to), each port in a file of its own.
for (const [adresse, datei] of [["127.0.0.1", "port"], ["127.0.0.2", "port2"]]) {
  const server = http.createServer(bedienen);
  server.listen(0, adresse, () => {
    const ziel = path.join(ordner, datei);
    fs.writeFileSync(ziel + ".neu", String(server.address().port));
    fs.renameSync(ziel + ".neu", ziel);
  });
}
