-- Published pages and files with their versions, shares and page data.

-- No ON DELETE on konto_id: an account that still owns artefacts cannot be
-- deleted by accident.
CREATE TABLE artefakte (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    titel TEXT NOT NULL,
    konto_id TEXT NOT NULL REFERENCES konten(id),
    fassung INTEGER NOT NULL DEFAULT 0,
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

CREATE TABLE artefakt_fassungen (
    artefakt_id TEXT NOT NULL REFERENCES artefakte(id) ON DELETE CASCADE,
    nr INTEGER NOT NULL,
    notiz TEXT NOT NULL DEFAULT '',
    dateien INTEGER NOT NULL DEFAULT 0,
    groesse INTEGER NOT NULL DEFAULT 0,
    erstellt_at TEXT NOT NULL,
    PRIMARY KEY (artefakt_id, nr)
);

CREATE TABLE artefakt_freigaben (
    artefakt_id TEXT NOT NULL REFERENCES artefakte(id) ON DELETE CASCADE,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    PRIMARY KEY (artefakt_id, konto_id)
);

-- Documents (JSON) per collection of an artefact page.
CREATE TABLE artefakt_daten (
    artefakt_id TEXT NOT NULL REFERENCES artefakte(id) ON DELETE CASCADE,
    sammlung TEXT NOT NULL,
    doc_id TEXT NOT NULL,
    wert TEXT NOT NULL,
    konto_id TEXT NOT NULL,
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (artefakt_id, sammlung, doc_id)
);
