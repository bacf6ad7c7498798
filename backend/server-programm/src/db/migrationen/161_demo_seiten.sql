-- Public demo pages: one frozen version of an artefact, online for at most 7
-- days. No foreign key: the row outlives a deleted page as history.
CREATE TABLE IF NOT EXISTS demo_seiten (
    id TEXT PRIMARY KEY,
    artefakt_id TEXT NOT NULL,
    name TEXT NOT NULL,
    nr INTEGER NOT NULL,
    konto_id TEXT NOT NULL,
    wer TEXT NOT NULL,
    von TEXT NOT NULL CHECK (von IN ('nutzer', 'ki', 'befehl')),
    erstellt_at TEXT NOT NULL,
    bis_at TEXT NOT NULL,
    bis_unix INTEGER NOT NULL,
    ende_at TEXT,
    ende_grund TEXT CHECK (ende_grund IS NULL OR ende_grund IN ('heruntergenommen', 'abgelaufen', 'geloescht'))
);

-- At most one open demo per page.
CREATE UNIQUE INDEX IF NOT EXISTS idx_demo_seiten_ein_live ON demo_seiten(artefakt_id) WHERE ende_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_demo_seiten_offen ON demo_seiten(ende_at, bis_unix);
CREATE INDEX IF NOT EXISTS idx_demo_seiten_artefakt ON demo_seiten(artefakt_id, erstellt_at);
