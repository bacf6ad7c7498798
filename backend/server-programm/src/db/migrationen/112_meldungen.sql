-- Reports of users about a part of the page, with a marked screenshot.
-- The owner sees all of them, every account its own.
CREATE TABLE meldungen (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    objekt TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL DEFAULT '',
    seite TEXT NOT NULL DEFAULT '',
    geraet TEXT NOT NULL DEFAULT '',
    bild BLOB,
    zustand TEXT NOT NULL DEFAULT 'offen' CHECK (zustand IN ('offen', 'erledigt')),
    erstellt_at TEXT NOT NULL
);

CREATE INDEX meldungen_konto ON meldungen(konto_id, erstellt_at);
