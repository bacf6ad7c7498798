-- Several desktop apps of one account can be connected at the same time: the
-- status is kept per device. geraete_status (one row per account) stays.
CREATE TABLE IF NOT EXISTS geraete_status_geraet (
    konto_id TEXT NOT NULL,
    geraet TEXT NOT NULL,
    verbunden INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    plattform TEXT NOT NULL DEFAULT '',
    haupt INTEGER NOT NULL DEFAULT 0,
    seit TEXT,
    zuletzt_at TEXT,
    getrennt_at TEXT,
    PRIMARY KEY (konto_id, geraet)
);
