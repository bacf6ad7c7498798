-- Design: a design system per project, drafts with versions and comments,
-- and hand-overs of a draft to code.

-- werte overrides values of the token stylesheet ("--name": value).
CREATE TABLE IF NOT EXISTS design_systeme (
    projekt_id TEXT PRIMARY KEY REFERENCES projekte(id) ON DELETE CASCADE,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    werte TEXT NOT NULL DEFAULT '{}',
    geaendert_at TEXT NOT NULL
);

-- version 0: no variant chosen yet.
CREATE TABLE IF NOT EXISTS entwuerfe (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    titel TEXT NOT NULL,
    satz TEXT NOT NULL,
    quelle TEXT NOT NULL DEFAULT 'modell',
    anbieter TEXT,
    modell TEXT,
    meldung TEXT,
    varianten TEXT NOT NULL DEFAULT '[]',
    version INTEGER NOT NULL DEFAULT 0,
    artefakt TEXT,
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS entwurf_versionen (
    entwurf_id TEXT NOT NULL REFERENCES entwuerfe(id) ON DELETE CASCADE,
    nr INTEGER NOT NULL,
    inhalt TEXT NOT NULL,
    notiz TEXT NOT NULL DEFAULT '',
    erstellt_at TEXT NOT NULL,
    PRIMARY KEY (entwurf_id, nr)
);

CREATE TABLE IF NOT EXISTS entwurf_kommentare (
    id TEXT PRIMARY KEY,
    entwurf_id TEXT NOT NULL REFERENCES entwuerfe(id) ON DELETE CASCADE,
    bildschirm TEXT NOT NULL DEFAULT '',
    element TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    von TEXT NOT NULL,
    an_agent INTEGER NOT NULL DEFAULT 0,
    zustand TEXT NOT NULL DEFAULT 'offen',
    version INTEGER,
    meldung TEXT,
    quelle TEXT NOT NULL DEFAULT 'app',
    erstellt_at TEXT NOT NULL,
    erledigt_at TEXT
);

CREATE TABLE IF NOT EXISTS design_uebergaben (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    entwurf_id TEXT NOT NULL REFERENCES entwuerfe(id) ON DELETE CASCADE,
    projekt_id TEXT NOT NULL,
    zweig_id TEXT NOT NULL,
    aufgabe TEXT NOT NULL,
    zuordnung TEXT NOT NULL DEFAULT '[]',
    abweichung REAL,
    bild TEXT,
    erstellt_at TEXT NOT NULL
);
