-- API keys of an account for the OpenAI-compatible model access. Only the hash
-- and a short visible piece of the key are stored.
CREATE TABLE IF NOT EXISTS api_schluessel (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    schluessel_hash TEXT NOT NULL UNIQUE,
    vorschau TEXT NOT NULL,
    erstellt_at TEXT NOT NULL,
    zuletzt_at TEXT,
    widerrufen_at TEXT
);

-- One row per request to the compatible API, for tracking and statistics.
-- erster_ms: time to the first token; weg: how the request was served.
CREATE TABLE IF NOT EXISTS api_anfragen (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    schluessel_id TEXT,
    zeit TEXT NOT NULL,
    methode TEXT NOT NULL,
    pfad TEXT NOT NULL,
    modell TEXT,
    stream INTEGER NOT NULL DEFAULT 0,
    dauer_ms INTEGER,
    erster_ms INTEGER,
    tokens_ein INTEGER,
    tokens_aus INTEGER,
    status INTEGER NOT NULL,
    ip TEXT,
    fehler TEXT,
    weg TEXT
);

CREATE INDEX IF NOT EXISTS idx_api_anfragen_konto ON api_anfragen(konto_id, zeit);
CREATE INDEX IF NOT EXISTS idx_api_anfragen_zeit ON api_anfragen(zeit);
