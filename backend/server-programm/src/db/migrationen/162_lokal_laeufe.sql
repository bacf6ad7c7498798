-- Records of local coding-agent runs collected from the user's PCs (numbers
-- and metadata only). Raw rounds, keyed by account and API message id.
CREATE TABLE IF NOT EXISTS lokal_runden (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    msg_id TEXT NOT NULL,
    sitzung TEXT NOT NULL,
    agent TEXT NOT NULL DEFAULT '',
    lauf TEXT NOT NULL,
    geraet TEXT NOT NULL,
    projekt TEXT,
    start_at TEXT NOT NULL,
    ende_at TEXT,
    dauer_ms INTEGER,
    spanne_ms INTEGER,
    modell TEXT,
    tokens_ein INTEGER NOT NULL DEFAULT 0,
    tokens_cache INTEGER NOT NULL DEFAULT 0,
    tokens_cache_neu INTEGER NOT NULL DEFAULT 0,
    tokens_aus INTEGER NOT NULL DEFAULT 0,
    werkzeuge INTEGER NOT NULL DEFAULT 0,
    ergebnis TEXT NOT NULL DEFAULT 'text',
    eingang_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, msg_id)
);

CREATE INDEX IF NOT EXISTS idx_lokal_runden_sitzung ON lokal_runden(konto_id, sitzung, agent);

-- Runs of the local sessions.
CREATE TABLE IF NOT EXISTS lokal_laeufe (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    sitzung TEXT NOT NULL,
    agent TEXT NOT NULL DEFAULT '',
    lauf TEXT NOT NULL,
    zustand TEXT NOT NULL DEFAULT 'fertig' CHECK (zustand IN ('fertig', 'fehler', 'abgebrochen')),
    fehler TEXT,
    PRIMARY KEY (konto_id, sitzung, agent, lauf)
);

-- Sessions of local coding agents.
CREATE TABLE IF NOT EXISTS lokal_sitzungen (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    sitzung TEXT NOT NULL,
    agent TEXT NOT NULL DEFAULT '',
    geraet TEXT NOT NULL,
    titel TEXT NOT NULL DEFAULT '',
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, sitzung, agent)
);
