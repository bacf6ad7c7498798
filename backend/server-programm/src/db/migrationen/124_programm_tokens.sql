-- Long-lived tokens for outside programs, valid only below the path prefix
-- in bereich. Only the hash is kept.
CREATE TABLE programm_tokens (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    bereich TEXT NOT NULL DEFAULT '/v1/',
    erstellt_at TEXT NOT NULL,
    zuletzt_at TEXT,
    widerrufen_at TEXT
);
