-- Remembered facts per account (projekt_id NULL) or per project.
CREATE TABLE gedaechtnis (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT REFERENCES projekte(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    quelle TEXT NOT NULL DEFAULT 'agent',
    erstellt_at TEXT NOT NULL
);

CREATE INDEX gedaechtnis_konto ON gedaechtnis(konto_id, projekt_id);
