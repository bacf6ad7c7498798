-- Research runs, connector accounts, and computer-use runs with their steps.

CREATE TABLE IF NOT EXISTS recherchen (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    frage TEXT NOT NULL,
    dauer TEXT NOT NULL DEFAULT 'schnell',
    anbieter TEXT NOT NULL,
    modell TEXT NOT NULL,
    zustand TEXT NOT NULL DEFAULT 'laeuft',
    schritt TEXT NOT NULL DEFAULT 'planen',
    teilfragen TEXT NOT NULL DEFAULT '[]',
    quellen TEXT NOT NULL DEFAULT '[]',
    bericht TEXT,
    artefakt TEXT,
    meldung TEXT,
    tokens INTEGER NOT NULL DEFAULT 0,
    erstellt_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE INDEX IF NOT EXISTS recherchen_konto ON recherchen(konto_id, erstellt_at);

-- One connection per account and service (google, microsoft, github);
-- zugang holds the sealed tokens.
CREATE TABLE IF NOT EXISTS konnektoren (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    art TEXT NOT NULL,
    zugang TEXT NOT NULL,
    name TEXT,
    meldung TEXT,
    erstellt_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, art)
);

-- A computer-use run starts waiting for approval; grenze caps its steps.
CREATE TABLE IF NOT EXISTS bedien_laeufe (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    auftrag TEXT NOT NULL,
    anbieter TEXT NOT NULL,
    modell TEXT NOT NULL,
    zustand TEXT NOT NULL DEFAULT 'wartet_freigabe',
    grenze INTEGER NOT NULL DEFAULT 25,
    bereich TEXT,
    ergebnis TEXT,
    erstellt_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE TABLE IF NOT EXISTS bedien_schritte (
    lauf_id TEXT NOT NULL REFERENCES bedien_laeufe(id) ON DELETE CASCADE,
    nr INTEGER NOT NULL,
    aktion TEXT NOT NULL,
    bild TEXT,
    text TEXT,
    ts TEXT NOT NULL,
    PRIMARY KEY (lauf_id, nr)
);
