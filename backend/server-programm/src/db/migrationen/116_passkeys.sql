-- Passkeys (WebAuthn, ES256): public key and signature counter per key.
CREATE TABLE IF NOT EXISTS passkeys (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    schluessel TEXT NOT NULL,
    zaehler INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    erstellt_at TEXT NOT NULL,
    zuletzt_at TEXT
);

CREATE INDEX IF NOT EXISTS passkeys_konto ON passkeys(konto_id);
