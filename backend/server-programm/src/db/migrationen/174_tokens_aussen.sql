-- Daily token sums reported from outside (command-line coding agents on the
-- PC) per account, device, source, day (YYYY-MM-DD, Europe/Berlin), project
-- ('' = none) and model. A new report replaces the old row.
CREATE TABLE IF NOT EXISTS tokens_aussen (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    geraet TEXT NOT NULL,
    quelle TEXT NOT NULL DEFAULT 'vscode',
    tag TEXT NOT NULL,
    projekt TEXT NOT NULL DEFAULT '',
    modell TEXT NOT NULL DEFAULT '',
    ein INTEGER NOT NULL DEFAULT 0,
    aus INTEGER NOT NULL DEFAULT 0,
    cache_lesen INTEGER NOT NULL DEFAULT 0,
    cache_schreiben INTEGER NOT NULL DEFAULT 0,
    gemeldet_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, geraet, quelle, tag, projekt, modell)
);

CREATE INDEX IF NOT EXISTS idx_tokens_aussen_tag ON tokens_aussen(konto_id, tag);
