// Passkeys through the browser's WebAuthn: the server's options carry base64url texts, the
// browser wants bytes; the answers go back as base64url texts.
import { senden } from './api.js';

function zuBytes(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const roh = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(roh, (c) => c.charCodeAt(0));
}

function zuText(puffer) {
  const bytes = new Uint8Array(puffer);
  let roh = '';
  for (const b of bytes) roh += String.fromCharCode(b);
  return btoa(roh).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function passkeysMoeglich() {
  return Boolean(window.PublicKeyCredential && navigator.credentials && window.isSecureContext);
}

// Creates a passkey for the signed-in account and stores it under `name`.
export async function passkeyAnlegen(name) {
  const o = await senden('/api/v1/passkeys/anlegen/start');
  const ausweis = await navigator.credentials.create({
    publicKey: {
      ...o,
      challenge: zuBytes(o.challenge),
      user: { ...o.user, id: zuBytes(o.user.id) },
      excludeCredentials: (o.excludeCredentials || []).map((c) => ({ ...c, id: zuBytes(c.id) })),
    },
  });
  return senden('/api/v1/passkeys/anlegen', {
    id: ausweis.id,
    clientDataJSON: zuText(ausweis.response.clientDataJSON),
    attestationObject: zuText(ausweis.response.attestationObject),
    name,
  });
}

// Signs in with a passkey of this device; null when the user cancelled the browser's dialog.
export async function passkeyAnmelden(geraet) {
  const o = await senden('/api/v1/passkeys/anmelden/start');
  let beweis;
  try {
    beweis = await navigator.credentials.get({ publicKey: { ...o, challenge: zuBytes(o.challenge), allowCredentials: [] } });
  } catch (e) {
    if (e?.name === 'NotAllowedError' || e?.name === 'AbortError') return null;
    throw e;
  }
  if (!beweis) return null;
  return senden('/api/v1/passkeys/anmelden', {
    id: beweis.id,
    clientDataJSON: zuText(beweis.response.clientDataJSON),
    authenticatorData: zuText(beweis.response.authenticatorData),
    signature: zuText(beweis.response.signature),
    geraet,
  });
}
