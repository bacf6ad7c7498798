-- Abo neu anmelden (OAuth mit PKCE): ein Vorgang je Anmelde-Fenster; id = state
-- pruefer is the PKCE code verifier; attempts go only with their subscription.
CREATE TABLE abo_anmeldungen (
    id TEXT PRIMARY KEY,
    abo_id TEXT NOT NULL REFERENCES abos(id) ON DELETE CASCADE,
    pruefer TEXT NOT NULL,
    zustand TEXT NOT NULL DEFAULT 'wartet',
    meldung TEXT,
    erstellt_at TEXT NOT NULL,
    fertig_at TEXT
);
