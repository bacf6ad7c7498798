-- Timed access of one project to another project of the same account (at most
-- 24 hours). bis_at is in Unix seconds; expired or revoked grants stay as history.
CREATE TABLE IF NOT EXISTS zugriff_freigaben (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    von_projekt TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    auf_projekt TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    recht TEXT NOT NULL CHECK (recht IN ('lesen', 'schreiben')),
    bis_at INTEGER NOT NULL,
    erstellt_at TEXT NOT NULL,
    entzogen_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_zugriff_von ON zugriff_freigaben(von_projekt, bis_at);
